#include "entry/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "apply/relaunch.h"
#include "foundation/para.h"
#include "test_support.h"

namespace {

using testsupport::StdinFeed;

struct Answer {
    int ret;
    std::string text;
    std::string echo;
};

Answer ReadFrom(const std::string& bytes) {
    StdinFeed feed(bytes);
    char sz[UPDATE_ANSWER_LEN] = {};
    testing::internal::CaptureStdout();
    int r = UPDATE_ReadAnswer(sz);
    return {r, sz, testing::internal::GetCapturedStdout()};
}

}  // namespace

TEST(ReadAnswer, Table) {
    const struct {
        std::string in;
        int ret;
        std::string text;
        std::string echo;
    } cases[] = {
        {"y\r", 0, "y", "y"},
        {"yes\r", 0, "yes", "yes"},
        {"\r", 0, "", ""},
        {"yex\bs\r", 0, "yes", "yex\b \bs"},    // backspace (8) takes the last character back
        {"ye\x7fs\r", 0, "yes", "yes"},           // a terminal's backspace key sends 127: dropped
        {"\b\by\r", 0, "y", "y"},                  // backspace on an empty answer does nothing
        {"y\x1b[Aes\r", 0, "yes", "yes"},          // an arrow key leaves nothing
        {"\x1b[Z\r", 0, "Z", "Z"},                 // not an arrow: printed and stored
        {"a[b\r", 0, "ab", "ab"},                  // "[" without escape is dropped
        {"y\nx\x7f\x01\r", 0, "yx", "yx"},         // line feed and other controls dropped
        {"yes", -1, "yes", "yes"},                 // input ends before the carriage return
        {"", -1, "", ""},
    };
    for (const auto& c : cases) {
        Answer a = ReadFrom(c.in);
        EXPECT_EQ(a.ret, c.ret) << c.in;
        EXPECT_EQ(a.text, c.text) << c.in;
        EXPECT_EQ(a.echo, c.echo) << c.in;
    }
}

TEST(ReadAnswer, KeepsAtMost511Characters) {
    Answer a = ReadFrom(std::string(600, 'n') + "\r");
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(a.text.size(), 511u);
}

TEST(ConfirmUboot, WithoutTerminal) {
    const struct {
        std::string in;
        int ret;
    } cases[] = {{"y\r", 0}, {"yes\r", 0}, {"Y\r", -1}, {"no\r", -1}, {"\r", -1}, {"yes", -1}};
    for (const auto& c : cases) {
        StdinFeed feed(c.in);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_ConfirmUboot(), c.ret) << c.in;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("\r\nplease make sure the device will not be powered off or rebooted while updating!"
                            "\r\nplease confirm (y/n):",
                            0),
                  0u);
    }
}

TEST(GetPackPath, Table) {
    const struct {
        uint16_t trans;
        uint16_t pathFlag;
        const char* path;
        const char* src;
        const char* local;
    } cases[] = {
        {UPDATE_TRANS_TFTP, 0, "", "Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_FTP, 1, "fw/v2", "fw/v2/Program.bin", "/tmp/Program.bin"},
        {4, 1, "x", "x/Program.bin", "/tmp/Program.bin"},
        {UPDATE_TRANS_LOCAL, 1, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
        {UPDATE_TRANS_CLOUD, 0, "", "/tmp/Program.bin", "/tmp/Program.bin"},
        // The download's file is read, whatever directory "-path" names.
        {UPDATE_TRANS_CLOUD, 1, "/var/dl", "/tmp/Program.bin", "/tmp/Program.bin"},
    };
    for (const auto& c : cases) {
        UPDATE_PARA_S st{};
        st.TransType = c.trans;
        st.PathFlag = c.pathFlag;
        std::strcpy(st.Path, c.path);
        char szSrc[UPDATE_PATH_LEN] = {};
        char szLocal[UPDATE_PATH_LEN] = {};
        UPDATE_GetPackPath(&st, szSrc, szLocal);
        EXPECT_STREQ(szSrc, c.src) << c.trans << " " << c.path;
        EXPECT_STREQ(szLocal, c.local) << c.trans << " " << c.path;
    }
}
