// Manufacturing info keeps the unit's identity; configuration info is
// loaded as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/fixed_text.h"
#include "custom/manuinfo.h"
#include "custom_fixture.h"
#include "test_support.h"

namespace {

using customtest::FakeTools;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The unit's NVRAM listing for the lookup below.
std::string g_nvram;

// The first line of g_nvram that contains the key, as grep prints it.
bool NvramFromText(const char* key, char* line, std::size_t cap) {
    std::size_t start = 0;
    while (start < g_nvram.size()) {
        std::size_t end = g_nvram.find('\n', start);
        std::size_t next = end == std::string::npos ? g_nvram.size() : end + 1;
        std::string l = g_nvram.substr(start, next - start);
        if (l.find(key) != std::string::npos) {
            if (l.back() != '\n') l += '\n';
            text::Copy(line, cap, l.c_str());
            return true;
        }
        start = next;
    }
    return false;
}

const char* kNvram =
    "BOARD_NAME=NVR\n"
    "DEVICE_SERIAL_NUMBER=SN-UNIT-0001\n"
    "MAC_ADDRESS=00:11:22:33:44:55\n"
    "MAC_ADDRESS=66:77:88:99:AA:BB\n"
    "BOARD_SERIAL_NUMBER=BSN-UNIT-9\n";

TEST(AdaptManuInfo, IdentityLinesTakeTheUnitsOwnValues) {
    std::string longLine(700, 'x');
    struct Row {
        const char* what;
        std::string nvram;
        std::string source;
        std::string expected;
    } rows[] = {
        {"no identity keys: exact copy", kNvram,
         "VENDOR:Acme\r\nMODEL:N4\nNOTE:MAC_ADDRESS is kept\n" + longLine + "\n" + std::string("A\0B\n", 4) +
             "LAST:no newline",
         "VENDOR:Acme\r\nMODEL:N4\nNOTE:MAC_ADDRESS is kept\n" + longLine + "\n" + std::string("A\0B\n", 4) +
             "LAST:no newline"},
        {"each identity key, first matching nvram line", kNvram,
         "VENDOR:Acme\nDEVICE_SERIAL_NUMBER:SN-PKG\nMAC_ADDRESS:AA:AA:AA:AA:AA:AA\nBOARD_SERIAL_NUMBER:B\n",
         "VENDOR:Acme\nDEVICE_SERIAL_NUMBER=SN-UNIT-0001\nMAC_ADDRESS=00:11:22:33:44:55\n"
         "BOARD_SERIAL_NUMBER=BSN-UNIT-9\n"},
        {"a key that only begins with an identity name", kNvram, "MAC_ADDRESS_2:CC:CC\n",
         "MAC_ADDRESS=00:11:22:33:44:55\n"},
        {"leading colons are skipped", kNvram, "::DEVICE_SERIAL_NUMBER:X\n", "DEVICE_SERIAL_NUMBER=SN-UNIT-0001\n"},
        {"identity name inside a key is not a match", kNvram, "OLD_MAC_ADDRESS:1\n:::\n",
         "OLD_MAC_ADDRESS:1\n:::\n"},
        {"no such line in nvram: the archive's line stays", "BOARD_NAME=NVR\n", "MAC_ADDRESS:AA:AA\nX:1\n",
         "MAC_ADDRESS:AA:AA\nX:1\n"},
    };
    for (const Row& r : rows) {
        TempDir dir;
        testsupport::ScratchLog log(dir);
        g_nvram = r.nvram;
        WriteFile(dir / "manuinfo.txt", r.source);
        ASSERT_EQ(UPDATE_AdaptManuInfoIn((dir / "manuinfo.txt").c_str(), (dir / "out.txt").c_str(), NvramFromText),
                  0)
            << r.what;
        EXPECT_EQ(ReadFile(dir / "out.txt"), r.expected) << r.what;
        EXPECT_TRUE(log.Messages().empty()) << r.what;
    }
}

TEST(AdaptManuInfo, LongLinesAreHandledInPiecesOf511) {
    // The second piece of a long line begins with an identity key of its own.
    TempDir dir;
    g_nvram = kNvram;
    std::string source = "NOTE:" + std::string(506, 'n') + "MAC_ADDRESS:1\n";
    WriteFile(dir / "in.txt", source);
    ASSERT_EQ(UPDATE_AdaptManuInfoIn((dir / "in.txt").c_str(), (dir / "out.txt").c_str(), NvramFromText), 0);
    EXPECT_EQ(ReadFile(dir / "out.txt"), source.substr(0, 511) + "MAC_ADDRESS=00:11:22:33:44:55\n");
}

TEST(AdaptManuInfo, TargetIsCreatedAfreshWithMode0644) {
    TempDir dir;
    WriteFile(dir / "in.txt", "A:1\n");
    WriteFile(dir / "out.txt", "stale content that is longer\n");
    chmod((dir / "out.txt").c_str(), 0600);
    ASSERT_EQ(UPDATE_AdaptManuInfoIn((dir / "in.txt").c_str(), (dir / "out.txt").c_str(), NvramFromText), 0);
    EXPECT_EQ(ReadFile(dir / "out.txt"), "A:1\n");
    struct stat st {};
    ASSERT_EQ(stat((dir / "out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A link planted at the target is removed, never written through: the file
// it names keeps its bytes.
TEST(AdaptManuInfo, LinkAtTheTargetIsNotFollowed) {
    TempDir dir;
    WriteFile(dir / "in.txt", "A:1\n");
    WriteFile(dir / "victim", "root's own\n");
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "out.txt").c_str()), 0);
    ASSERT_EQ(UPDATE_AdaptManuInfoIn((dir / "in.txt").c_str(), (dir / "out.txt").c_str(), NvramFromText), 0);
    EXPECT_EQ(ReadFile(dir / "victim"), "root's own\n");
    struct stat st {};
    ASSERT_EQ(lstat((dir / "out.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(dir / "out.txt"), "A:1\n");
}

TEST(AdaptManuInfo, UnopenableSourceOrTargetFails) {
    TempDir dir;
    testsupport::ScratchLog log(dir);
    // A directory exists but cannot be opened for reading and writing.
    mkdir((dir / "src.d").c_str(), 0755);
    EXPECT_EQ(UPDATE_AdaptManuInfoIn((dir / "src.d").c_str(), (dir / "out.txt").c_str(), NvramFromText), -1);
    WriteFile(dir / "in.txt", "A:1\n");
    EXPECT_EQ(UPDATE_AdaptManuInfoIn((dir / "in.txt").c_str(), (dir / "no/such/out.txt").c_str(), NvramFromText),
              -1);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"Read MaunInfoFile: " + (dir / "src.d") + " failed",
                                                        "Write MaunInfoFile: " + (dir / "no/such/out.txt") +
                                                            " failed"}));
}

TEST(LoadManuInfo, AdaptedCopyGoesToLoadtools) {
    TempDir dir;
    FakeTools tools(dir);
    testsupport::ScratchLog log(dir);
    std::string oem = dir / "oem";
    mkdir(oem.c_str(), 0755);
    UPDATE_CUSTOM_ENV_S env{dir.path().c_str(), oem.c_str(), NvramFromText};
    g_nvram = kNvram;
    std::string src = dir / "oem/manuinfo.txt";
    std::string tmp = dir / "oem/manuinfoTmp.txt";

    // Absent: nothing run, 0.
    EXPECT_EQ(UPDATE_LoadManuInfoIn(env, src.c_str()), 0);
    EXPECT_EQ(tools.Calls(), "");

    WriteFile(src, "VENDOR:Acme\nMAC_ADDRESS:FF\n");
    EXPECT_EQ(UPDATE_LoadManuInfoIn(env, src.c_str()), 0);
    EXPECT_EQ(tools.Calls(), "loadtools " + tmp + " ManuInfo\n");
    EXPECT_EQ(tools.Kept("ManuInfo"), "VENDOR:Acme\nMAC_ADDRESS=00:11:22:33:44:55\n");

    setenv("FAIL_LOADTOOLS", "ManuInfo", 1);
    EXPECT_EQ(UPDATE_LoadManuInfoIn(env, src.c_str()), 3);

    EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                  "UPDATE_LoadManuInfo file : " + src + ".",
                                  "UPDATE_LoadManuInfo file : " + src + ".",
                                  "loadtools " + tmp + " ManuInfo",
                                  "UPDATE_LoadManuInfo file : " + src + ".",
                                  "loadtools " + tmp + " ManuInfo",
                              }));
}

TEST(LoadManuInfo, FailedAdaptationRunsNoLoader) {
    TempDir dir;
    FakeTools tools(dir);
    testsupport::ScratchLog log(dir);
    // No oem directory: the adapted copy cannot be created.
    std::string oem = dir / "oem";
    UPDATE_CUSTOM_ENV_S env{dir.path().c_str(), oem.c_str(), NvramFromText};
    std::string src = dir / "manuinfo.txt";
    WriteFile(src, "A:1\n");
    EXPECT_EQ(UPDATE_LoadManuInfoIn(env, src.c_str()), -1);
    EXPECT_EQ(tools.Calls(), "");
    auto messages = log.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "UPDATE_AdaptManuInfo file failed: " + src + ".");
}

TEST(LoadCfgInfo, LoadsTheFileUnchangedOrNothingWhenAbsent) {
    TempDir dir;
    FakeTools tools(dir);
    testsupport::ScratchLog log(dir);
    std::string path = dir / "cfginfo.txt";

    EXPECT_EQ(UPDATE_LoadCfgInfo(path.c_str()), 0);
    EXPECT_TRUE(log.Messages().empty());
    EXPECT_EQ(tools.Calls(), "");

    std::string content = "@@\r\nMAC_ADDRESS:kept as is\r\n$$\r\n";
    WriteFile(path, content);
    EXPECT_EQ(UPDATE_LoadCfgInfo(path.c_str()), 0);
    EXPECT_EQ(tools.Kept("CfgInfo"), content);
    setenv("FAIL_LOADTOOLS", "CfgInfo", 1);
    EXPECT_EQ(UPDATE_LoadCfgInfo(path.c_str()), 3);
    EXPECT_EQ(tools.Calls(), "loadtools " + path + " CfgInfo\nloadtools " + path + " CfgInfo\n");
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"loadtools " + path + " CfgInfo",
                                                        "loadtools " + path + " CfgInfo"}));
}

}  // namespace
