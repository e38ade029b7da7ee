#include "foundation/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "foundation/para.h"
#include "entry/report.h"
#include "board/layout.h"
#include "test_support.h"

TEST(Log, FileLineHasPrefixConsoleHasMessageOnly) {
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    testing::internal::CaptureStdout();
    UPDATE_LOG("load or update failed!\n");
    int iLine = __LINE__ - 1;
    UPDATE_LOG_FILE("file only %d\n", 7);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "load or update failed!\n");
    std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[update (\d+)\]load or update failed!\n)"
                    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[update \d+\]file only 7\n$)");
    std::smatch m;
    std::string text = log.Text();
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    EXPECT_EQ(std::stoi(m[1]), iLine);
}

TEST(Log, OpenLineIsContinuedByTheNextText) {
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    testing::internal::CaptureStdout();
    UPDATE_LOG("Update success. System reboot now...");
    UPDATE_LOG("next\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Update success. System reboot now...next\n");
    EXPECT_NE(log.Text().find("Update success. System reboot now..."), std::string::npos);
    EXPECT_EQ(log.Text().find("now...\n"), std::string::npos);
}

TEST(Log, ClosedLogWritesConsoleOnly) {
    ASSERT_EQ(g_pLogFile, nullptr);
    testing::internal::CaptureStdout();
    UPDATE_LOG("\r\nuser quit updating u-boot.bin!\n");
    UPDATE_LOG_FILE("never shown\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\r\nuser quit updating u-boot.bin!\n");
}

TEST(Log, TwoThreadsNeverMixInsideALine) {
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    constexpr int kLines = 2000;
    const std::string a(300, 'a');
    const std::string b(300, 'b');
    testing::internal::CaptureStdout();
    std::thread t1([&] { for (int i = 0; i < kLines; ++i) UPDATE_LOG("%s\n", a.c_str()); });
    std::thread t2([&] { for (int i = 0; i < kLines; ++i) UPDATE_LOG("%s\n", b.c_str()); });
    t1.join();
    t2.join();
    std::string console = testing::internal::GetCapturedStdout();
    int na = 0;
    int nb = 0;
    for (const auto& msg : log.Messages()) {
        if (msg == a) ++na;
        else if (msg == b) ++nb;
        else ADD_FAILURE() << "mixed line: " << msg.substr(0, 60);
    }
    EXPECT_EQ(na, kLines);
    EXPECT_EQ(nb, kLines);
    std::istringstream in(console);
    std::string line;
    int nConsole = 0;
    while (std::getline(in, line)) {
        EXPECT_TRUE(line == a || line == b) << line.substr(0, 60);
        ++nConsole;
    }
    EXPECT_EQ(nConsole, 2 * kLines);
}

namespace {

std::string Report(uint32_t ulBoard, uint16_t usType) {
    FLASH_LAYOUT_S* pstLayout = nullptr;
    EXPECT_EQ(UPDATE_SelectLayoutById(ulBoard, &pstLayout), 0);
    g_pstFlashLayout = pstLayout;
    UPDATE_PARA_S st{};
    st.UpdateType = usType;
    testing::internal::CaptureStdout();
    UPDATE_ReportResult(&st);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(ReportResult, Table) {
    struct Case {
        uint32_t board;
        uint16_t type;
        const char* out;
    };
    const Case cases[] = {
        {0, 0xA3, "update all success!\n"},
        {0, 0xE3, ""},
        {0, 0x42, ""},
        {0, 0xA, "update program success!\nupdate config success!\n"},
        {6, 0x8A3, "update all success!\n"},
        {6, 0x800, ""},
        {3, 0x701, "update uImage success!\nupdate slave_uboot success!\nupdate slave_kernel success!\n"
                   "update slave_program success!\n"},
        {0, 0x14, "update uboot success!\nupdate bootlogo success!\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Report(c.board, c.type), c.out) << std::hex << c.type;
}
