#include "entry/para.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apply/tool_args.h"
#include "build_config.h"
#include "board/layout.h"
#include "test_support.h"

namespace {

struct ParseOutcome {
    int iRet;
    UPDATE_PARA_S stPara;
    std::string extra;
    std::vector<std::string> extraWords;
};

ParseOutcome Parse(const std::vector<std::string>& words, uint32_t ulBoard = 0) {
    FLASH_LAYOUT_S* pstLayout = nullptr;
    EXPECT_EQ(UPDATE_SelectLayoutById(ulBoard, &pstLayout), 0);
    g_pstFlashLayout = pstLayout;
    std::vector<std::string> storage = words;
    storage.insert(storage.begin(), "update");
    std::vector<char*> argv;
    for (auto& w : storage) argv.push_back(w.data());
    argv.push_back(nullptr);
    ParseOutcome out{};
    char szExtra[UPDATE_EXTRA_ARGS_LEN] = {};
    std::memset(&out.stPara, 0, sizeof(out.stPara));
    out.iRet = UPDATE_ParseArgs(static_cast<int>(storage.size()), argv.data(), &out.stPara, szExtra, &out.extraWords);
    out.extra = szExtra;
    return out;
}

// The words of a case, to name it in a failure.
std::string Label(const std::vector<std::string>& words) {
    std::string label;
    for (const auto& w : words) label += w + " ";
    return label;
}

}  // namespace

struct ParseCase {
    std::vector<std::string> words;
    uint32_t board;
    int ret;
    uint16_t updateType;
    uint16_t cmdType;
    uint16_t transType;
    uint16_t reboot;
    const char* remote;
    const char* path;
    const char* extra;
};

TEST(ParseArgs, Table) {
    const ParseCase cases[] = {
        {{"-tftp", "10.0.0.5", "all"}, 0, 0, 0xE3, 30, 0, 1, "10.0.0.5", "", ""},
        {{"-local", "/mnt/usb", "program", "-loop"}, 0, 0, 0x2, 30, 3, 1, "", "/mnt/usb", ""},
        {{"-v"}, 0, 0, 0, 20, 0, 1, "", "", ""},
        {{"-version"}, 0, 0, 0, 20, 0, 1, "", "", ""},
        {{"-h"}, 0, 0, 0, 30, 0, 1, "", "", ""},
        {{"-help"}, 0, 0, 0, 30, 0, 1, "", "", ""},
        {{"-i"}, 0, 0, 0, 0, 0, 1, "", "", ""},
        // A kind word after a stop word makes the request non-empty again.
        {{"-v", "program"}, 0, 0, 0x2, 20, 0, 1, "", "", ""},
        // First-word bounds are checked before anything is read.
        {{"-tftp", "10.0.0.5"}, 0, -1, 0, 30, 0, 1, "", "", ""},
        {{"-ftp", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14"}, 0, -1, 0, 30, 0, 1,
         "", "", ""},
        {{"-web"}, 0, -1, 0, 30, 0, 1, "", "", ""},
        {{"-fix"}, 0, -1, 0, 30, 0, 1, "", "", ""},
        {{"-local", "/x", "slaveuboot"}, 0, 0, 0x40, 30, 3, 1, "", "/x", ""},
        {{"-local", "/x", "slaveuboot"}, 3, 0, 0x140, 30, 3, 1, "", "/x", ""},
        {{"-tftp", "1.2.3.4", "all", "-xyz"}, 0, -1, 0xE3, 30, 0, 1, "1.2.3.4", "", "-xyz "},
        {{"-web", "-tftp", "1.2.3.4", "all"}, 0, -1, 0xE3, 30, 0, 1, "1.2.3.4", "", "-web "},
        // "all" keeps only the kinds of the full set that the board has.
        {{"-local", "/x", "all"}, 1, 0, 0x43, 30, 3, 1, "", "/x", ""},
        {{"-local", "/x", "tvconfig", "-loop"}, 0, 0, 0x0, 30, 3, 1, "", "/x", ""},
        {{"-local", "/x", "tvconfig", "-loop"}, 6, 0, 0x800, 30, 3, 1, "", "/x", ""},
        // Later words override earlier ones.
        {{"-w", "-local", "/mnt/usb"}, 0, 0, 0x40, 30, 3, 1, "", "/mnt/usb", ""},
        {{"-local", "/mnt/usb", "-w"}, 0, 0, 0x40, 30, 3, 0, "", "/mnt/usb", ""},
        // A value word at the end of the line has nothing to take.
        {{"-local", "/x", "all", "-p"}, 0, -1, 0xE3, 30, 3, 1, "", "/x", "-p "},
        {{"-local", "/x", "-path"}, 0, -1, 0x40, 30, 3, 1, "", "/x", "-path "},
        // A value is taken whatever it looks like.
        {{"-local", "-w", "u-boot"}, 0, 0, 0x44, 30, 3, 1, "", "-w", ""},
    };
    for (const auto& c : cases) {
        const std::string label = Label(c.words);
        auto o = Parse(c.words, c.board);
        EXPECT_EQ(o.iRet, c.ret) << label;
        EXPECT_EQ(o.stPara.UpdateType, c.updateType) << label;
        EXPECT_EQ(o.stPara.CmdType, c.cmdType) << label;
        EXPECT_EQ(o.stPara.TransType, c.transType) << label;
        EXPECT_EQ(o.stPara.RebootFlag, c.reboot) << label;
        EXPECT_STREQ(o.stPara.Remote, c.remote) << label;
        EXPECT_STREQ(o.stPara.Path, c.path) << label;
        EXPECT_EQ(o.extra, c.extra) << label;
    }
}

TEST(ParseArgs, DefaultsAndCredentials) {
    auto o = Parse({"-ftp", "10.0.0.1", "program", "-u", "bob", "-password", "s3cret", "-f", "-c", "-d"});
    EXPECT_EQ(o.iRet, 0);
    EXPECT_EQ(o.stPara.TransType, UPDATE_TRANS_FTP);
    EXPECT_STREQ(o.stPara.User, "bob");
    EXPECT_STREQ(o.stPara.Password, "s3cret");
    EXPECT_EQ(o.stPara.ForceFlag, 1);
    EXPECT_EQ(o.stPara.CheckFlag, 1);
    EXPECT_EQ(o.stPara.DebugFlag, 1);

    auto d = Parse({"-tftp", "10.0.0.1", "all"});
    EXPECT_STREQ(d.stPara.User, "admin");
    EXPECT_STREQ(d.stPara.Password, UPDATE_BUILD_FTP_PASSWORD);
    EXPECT_EQ(d.stPara.ForceFlag, 0);
    EXPECT_EQ(d.stPara.CheckFlag, 0);
}

// What each option that takes a value sets, and that one without its value
// sets nothing.
TEST(ParseArgs, ValueOptionsSetTheirFieldsAndFlags) {
    struct Case {
        std::vector<std::string> words;
        int ret;
        uint16_t transType;
        uint16_t pathFlag;
        uint16_t reboot;
        const char* path;
        const char* cloudUrl;
        const char* user;
    };
    const Case cases[] = {
        {{"-mycloud", "http://h/p", "all"}, 0, UPDATE_TRANS_CLOUD, 0, 1, "", "http://h/p", "admin"},
        {{"-tftp", "1.2.3.4", "all", "-P", "/srv"}, 0, UPDATE_TRANS_TFTP, 1, 1, "/srv", "", "admin"},
        {{"-ftp", "1.2.3.4", "all", "-username", "eve"}, 0, UPDATE_TRANS_FTP, 0, 1, "", "", "eve"},
        {{"-tftp", "1.2.3.4", "-w", "-local", "/x"}, 0, UPDATE_TRANS_LOCAL, 1, 1, "/x", "", "admin"},
        // Without its value -local chooses nothing.
        {{"-tftp", "1.2.3.4", "-w", "-local"}, -1, UPDATE_TRANS_TFTP, 0, 0, "", "", "admin"},
        {{"-tftp", "1.2.3.4", "all", "-u"}, -1, UPDATE_TRANS_TFTP, 0, 1, "", "", "admin"},
    };
    for (const auto& c : cases) {
        const std::string label = Label(c.words);
        auto o = Parse(c.words);
        EXPECT_EQ(o.iRet, c.ret) << label;
        EXPECT_EQ(o.stPara.TransType, c.transType) << label;
        EXPECT_EQ(o.stPara.PathFlag, c.pathFlag) << label;
        EXPECT_EQ(o.stPara.RebootFlag, c.reboot) << label;
        EXPECT_STREQ(o.stPara.Path, c.path) << label;
        EXPECT_STREQ(o.stPara.CloudUrl, c.cloudUrl) << label;
        EXPECT_STREQ(o.stPara.User, c.user) << label;
    }
}

TEST(ParseArgs, FixAndCutFields) {
    auto f = Parse({"-fix", "1"});
    EXPECT_EQ(f.iRet, 0);
    EXPECT_EQ(f.stPara.FixFlag, 1);
    EXPECT_EQ(f.stPara.FixValue, 1);

    std::string longRemote(100, '9');
    auto c = Parse({"-tftp", longRemote, "all"});
    EXPECT_EQ(std::strlen(c.stPara.Remote), 31u);
    std::string longPath(700, 'p');
    auto p = Parse({"-local", longPath});
    EXPECT_EQ(std::strlen(p.stPara.Path), 511u);
}

TEST(ParseArgs, ExtraArgsNeverOverflow) {
    std::vector<std::string> words = {"-local", "/x"};
    for (int i = 0; i < 40; ++i) words.push_back("-unknown-word-" + std::to_string(i));
    auto o = Parse(words);
    EXPECT_EQ(o.iRet, -1);
    EXPECT_LT(o.extra.size(), 512u);
    // Only whole words were kept, each followed by one blank.
    EXPECT_EQ(o.extra.rfind("-unknown-word-0 ", 0), 0u);
    EXPECT_EQ(o.extra.back(), ' ');
    EXPECT_EQ(o.extra.find("-unknown-word-39"), std::string::npos);
}

// The hand-over's words: each word the parser did not know stays one word
// (blanks and all), the understood flags come first, and -d stays visible
// to the hand-over (which refuses it where the device does).
TEST(ParseArgs, UnknownWordsStayWholeForTheHandOver) {
    auto o = Parse({"-local", "/mnt/share", "uImage", "-d", "-newopt -local /mnt/share/unsigned -d", "-w", "x y"});
    EXPECT_EQ(o.iRet, -1);
    EXPECT_EQ(o.extra, "-newopt -local /mnt/share/unsigned -d x y ");
    EXPECT_EQ(o.extraWords, (std::vector<std::string>{"-newopt -local /mnt/share/unsigned -d", "x y"}));
    EXPECT_EQ(o.stPara.DebugFlag, 1);
    EXPECT_EQ(UPDATE_EncodeParaWords(&o.stPara, o.extraWords),
              (std::vector<std::string>{"uImage", "-w", "-d", "-newopt -local /mnt/share/unsigned -d", "x y"}));
    // Words past the room of the text are left out of both alike.
    std::vector<std::string> words = {"-local", "/x"};
    for (int i = 0; i < 40; ++i) words.push_back("-unknown-word-" + std::to_string(i));
    auto full = Parse(words);
    std::string joined;
    for (const std::string& w : full.extraWords) joined += w + " ";
    EXPECT_EQ(joined, full.extra);
}

namespace {

const char* const kUsageHead =
    "Update v2.01\n"
    "update software of device.\n\n"
    "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
    "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
    "PROTOCOL:\n"
    "        -tftp           load remote file with tftp protocol\n"
    "        -ftp            load remote file with  ftp protocol\n"
    "        -local          load file from local path\n"
    "        -mycloud        load file from cloud\n"
    "FILE:\n"
    "        all             update uImage, program and webctrl of device\n"
    "        uImage          update uImage  of device\n"
    "        program         update program of device\n"
    "        config          update config of device\n"
    "        u-boot          update u-boot  of device\n"
    "        activex         update activex and logo of device\n";
const char* const kUsageSlaves =
    "        slaveuboot      update slave uboot of device\n"
    "        slavekernel     update slave kernel of device\n"
    "        slaveprogram    update slave program of device\n";
const char* const kUsageTail =
    "OPTION:\n"
    "        -username ftp username to be used\n"
    "        -password ftp password to be used\n"
    "        -reboot   reboot  device after update\n"
    "        -wait     not reboot device after update\n"
    "        -force    force update and ignore version\n"
    "        -path     path of files in tftp or ftp server\n"
    "        -help     print help\n";

std::string UsageFor(uint32_t ulBoard) {
    FLASH_LAYOUT_S* pstLayout = nullptr;
    EXPECT_EQ(UPDATE_SelectLayoutById(ulBoard, &pstLayout), 0);
    g_pstFlashLayout = pstLayout;
    testing::internal::CaptureStdout();
    UPDATE_PrintUsage();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(PrintUsage, ByteForByteWithoutSlaveLines) {
    EXPECT_EQ(UsageFor(0), std::string(kUsageHead) + kUsageTail);
}

TEST(PrintUsage, SlaveLinesWhereTheBoardHasThem) {
    EXPECT_EQ(UsageFor(3), std::string(kUsageHead) + kUsageSlaves + kUsageTail);
    // Board 5 has a slave kernel partition, but its mask carries no slave kind.
    EXPECT_EQ(UsageFor(5), std::string(kUsageHead) + kUsageTail);
}

TEST(CheckIpAddr, Table) {
    struct Case {
        const char* addr;
        int ret;
        const char* console;
    };
    const Case cases[] = {
        {"192.168.1.10", 0, ""},
        {"999.1.1.1", 0, ""},
        {"192.168.1", -1, "ip address  error(i)\n"},
        {"1.2.3.4.", -1, "ip address  error(i)\n"},
        {"1.2.3.4444", -1, "ip address  error(i)\n"},
        {"", -1, "ip address  error(i)\n"},
        {"1..2.3", -1, "ip address  error(j)\n"},
        {"1234.1.1.1", -1, "ip address  error(j)\n"},
        {".1.2.3", -1, "ip address  error(j)\n"},
        {"1.2.3.x", -1, ""},
        {"1.2.3.4 ", -1, ""},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        int r = UPDATE_CheckIpAddr(c.addr);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.ret) << c.addr;
        EXPECT_EQ(out, c.console) << c.addr;
    }
}

TEST(CheckRemote, Cases) {
    testsupport::UseBoard(0);
    UPDATE_PARA_S st{};
    st.TransType = UPDATE_TRANS_LOCAL;
    EXPECT_EQ(UPDATE_CheckRemote(&st), 0);
    st.TransType = UPDATE_TRANS_CLOUD;
    EXPECT_EQ(UPDATE_CheckRemote(&st), 0);
    st.TransType = 2;
    EXPECT_EQ(UPDATE_CheckRemote(&st), 0);

    st.TransType = UPDATE_TRANS_TFTP;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemote(&st), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Update v2.01\n", 0), 0u);

    std::strcpy(st.Remote, "1.2.3");
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemote(&st), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ip address  error(i)\ninvalid remote address: 1.2.3\n");

    std::strcpy(st.Remote, "10.0.0.5");
    EXPECT_EQ(UPDATE_CheckRemote(&st), 0);
}

TEST(Encoders, TypeFlagsAndPara) {
    struct TypeCase {
        uint32_t type;
        int strict;
        const char* text;
    };
    const TypeCase types[] = {
        {0x1, 1, "uImage "},      {0x2, 1, "program "},     {0x4, 1, "uboot "},
        {0x8, 1, "config "},      {0x20, 1, "activex "},    {0x100, 1, "slaveuboot "},
        {0x200, 1, "slavekernel "}, {0x400, 1, "slaveprogram "}, {0xA3, 1, "all "},
        {0x3, 0, "all "},         {0x3, 1, ""},             {0x10, 1, ""},
        {0x800, 0, "tvconfig "},  {0x800, 1, "tvconfig "},  {0x808, 0, "all "},
    };
    for (const auto& c : types) {
        char sz[UPDATE_PATH_LEN] = {};
        UPDATE_EncodeType(c.type, c.strict, sz);
        EXPECT_STREQ(sz, c.text) << std::hex << c.type << " strict " << c.strict;
    }

    char szFlags[UPDATE_PATH_LEN] = "all ";
    UPDATE_EncodeFlags(1, 0, szFlags);
    EXPECT_STREQ(szFlags, "all  -f -w");
    char szFlags2[UPDATE_PATH_LEN] = {};
    UPDATE_EncodeFlags(0, 1, szFlags2);
    EXPECT_STREQ(szFlags2, " -r");

    UPDATE_PARA_S st{};
    st.UpdateType = 0xE3;
    st.ForceFlag = 1;
    st.RebootFlag = 0;
    char szPara[UPDATE_PATH_LEN] = {};
    UPDATE_EncodePara(&st, "-web ", szPara);
    EXPECT_STREQ(szPara, "all -f -w -web ");

    st.UpdateType = 0x43;  // two kinds: no kind word at all
    st.ForceFlag = 0;
    st.RebootFlag = 1;
    char szPara2[UPDATE_PATH_LEN] = {};
    UPDATE_EncodePara(&st, "-newopt ", szPara2);
    EXPECT_STREQ(szPara2, "-newopt ");
}

TEST(Encoders, HandOverKeepsVerificationAndDebugRequests) {
    struct Case {
        std::vector<std::string> words;
        const char* para;
    };
    const Case cases[] = {
        {{"-local", "/x", "all", "-check", "-newopt"}, "all -check -newopt "},
        {{"-local", "/x", "all", "-c", "-w", "-newopt"}, "all -w -check -newopt "},
        {{"-tftp", "10.0.0.5", "uImage", "-d", "-newopt"}, "uImage -d -newopt "},
        {{"-local", "/x", "program", "-f", "-check", "-debug", "-newopt"}, "program -f -check -d -newopt "},
        {{"-local", "/x", "all", "-newopt"}, "all -newopt "},
    };
    for (const auto& c : cases) {
        auto o = Parse(c.words, 0);
        ASSERT_EQ(o.iRet, -1);
        char szPara[UPDATE_PATH_LEN] = {};
        UPDATE_EncodePara(&o.stPara, o.extra.c_str(), szPara);
        EXPECT_STREQ(szPara, c.para) << c.para;
    }
}

TEST(LogPara, PasswordNeverLogged) {
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    auto o = Parse({"-ftp", "10.0.0.1", "all", "-u", "bob", "-p", "TopSecret9"});
    ASSERT_EQ(o.iRet, 0);
    std::vector<std::string> storage = {"update", "-ftp", "10.0.0.1", "all", "-u", "bob", "-p", "TopSecret9"};
    std::vector<char*> argv;
    for (auto& w : storage) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    UPDATE_LogPara(static_cast<int>(argv.size()), argv.data(), &o.stPara);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "Start update process: update -ftp 10.0.0.1 all -u bob -p \n");
    auto lines = log.Messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Start update process: update -ftp 10.0.0.1 all -u bob -p ");
    EXPECT_EQ(lines[1], "TransType:1, UpdateType:227, ForceFlag:0, Remote:10.0.0.1, User:bob");
    EXPECT_EQ(log.Text().find("TopSecret9"), std::string::npos);
}
