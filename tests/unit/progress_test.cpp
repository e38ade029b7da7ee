#include "fetch/progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

class Progress : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        std::memset(&g_stUpdateState, 0, sizeof(g_stUpdateState));
        std::memset(&g_stDownload, 0, sizeof(g_stDownload));
        std::remove(UPDATE_RATE_FILE);
        std::remove(UPDATE_DOWNLOAD_STAT_FILE);
    }
    static void StartHttp() { std::strcpy(g_stDownload.szUrl, "http://127.0.0.1/Program.bin"); }
};

}  // namespace

TEST_F(Progress, ReportWithoutDownloadWritesTheRate) {
    UPDATE_ReportRate(40);
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "40");
    EXPECT_EQ(UPDATE_GetState().ulProgress, 40u);
    UPDATE_ReportRate(7);  // truncated: no stale digit of "40"
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "7");
}

TEST_F(Progress, FinishMarksFailureWithItsCode) {
    UPDATE_SetState(0, 60, 0);
    UPDATE_Finish(-4);
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "101");
    EXPECT_EQ(UPDATE_GetState().lResult, -4);
}

TEST_F(Progress, SetStateKeepsProgressWhenAResultArrives) {
    UPDATE_SetState(0, 30, 1);
    UPDATE_SetState(-2, 99, 0);
    auto st = UPDATE_GetState();
    EXPECT_EQ(st.lResult, -2);
    EXPECT_EQ(st.ulProgress, 30u);
    EXPECT_EQ(st.ulDone, 1u);
}

TEST_F(Progress, MergesTheDownloadRate) {
    struct Case {
        const char* stat;
        uint32_t rate;
        uint32_t written;
    };
    const Case cases[] = {
        {"Stat:0,DownladRate:30", 0, 15},
        {"Stat:0,DownladRate:100", 60, 80},
        {"Stat:1,DownladRate:0", 0, 0},
        {"Stat:0,DownladRate:99", 100, 99},
        {"garbage", 50, 25},  // unparsable values count as 0
    };
    for (const auto& c : cases) {
        StartHttp();
        WriteFile(UPDATE_DOWNLOAD_STAT_FILE, c.stat);
        UPDATE_ReportRate(c.rate);
        EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), std::to_string(c.written)) << c.stat;
        EXPECT_EQ(UPDATE_GetState().lResult, 0);
    }
}

TEST_F(Progress, FailedOrVanishedDownloadTurnsReportsInto101) {
    const char* const stats[] = {"Stat:4,DownladRate:10", "Stat:2,DownladRate:100", nullptr};
    for (const char* stat : stats) {
        Reset();
        StartHttp();
        WriteFile("/tmp/Program.bin", "partial");
        if (stat) WriteFile(UPDATE_DOWNLOAD_STAT_FILE, stat);
        testing::internal::CaptureStdout();
        UPDATE_ReportRate(70);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string("Download failed err is[") + (stat ? std::string(1, stat[5]) : "4") + "]\n");
        EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "101");
        EXPECT_EQ(UPDATE_GetState().lResult, -1);
        EXPECT_FALSE(Exists("/tmp/Program.bin"));
        EXPECT_FALSE(Exists(UPDATE_DOWNLOAD_STAT_FILE));
    }
}

TEST_F(Progress, FailureReportIsNotMerged) {
    StartHttp();
    WriteFile(UPDATE_DOWNLOAD_STAT_FILE, "Stat:0,DownladRate:40");
    UPDATE_ReportRate(101);
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "101");
    EXPECT_EQ(UPDATE_GetState().lResult, -1);
    EXPECT_TRUE(Exists(UPDATE_DOWNLOAD_STAT_FILE));
}

TEST_F(Progress, DownloadStatusFileIsReplacedWhole) {
    ASSERT_EQ(UPDATE_InitDownloadStat(&g_stDownload), 0);
    EXPECT_EQ(ReadFile(UPDATE_DOWNLOAD_STAT_FILE), "Stat:1,DownladRate:0");
    g_stDownload.Stat = DOWNLOAD_STAT_RUNNING;
    g_stDownload.DownladRate = 100;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(ReadFile(UPDATE_DOWNLOAD_STAT_FILE), "Stat:0,DownladRate:100");
    g_stDownload.Stat = DOWNLOAD_STAT_FAIL;
    g_stDownload.DownladRate = 5;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    // A shorter text leaves no digits of the older one behind.
    EXPECT_EQ(ReadFile(UPDATE_DOWNLOAD_STAT_FILE), "Stat:4,DownladRate:5");
    uint32_t ulRate = 9;
    uint32_t ulStat = 9;
    UPDATE_ReadDownloadStat(&ulRate, &ulStat);
    EXPECT_EQ(ulStat, 4u);
    EXPECT_EQ(ulRate, 5u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_InitDownloadStat(nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid param.");
}

TEST_F(Progress, WriterFoldsTheDownloadIntoTheProgressFile) {
    StartHttp();
    g_stDownload.Stat = DOWNLOAD_STAT_RUNNING;
    g_stDownload.DownladRate = 64;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "32");
    EXPECT_EQ(UPDATE_GetState().ulProgress, 32u);
}

TEST_F(Progress, MissingStatusFileReadsAsFailed) {
    uint32_t ulRate = 9;
    uint32_t ulStat = 9;
    UPDATE_ReadDownloadStat(&ulRate, &ulStat);
    EXPECT_EQ(ulStat, DOWNLOAD_STAT_FAIL);
    EXPECT_EQ(ulRate, 0u);
}
