#include "fetch/progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "run_scope.h"
#include "test_support.h"

using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

mode_t CurrentUmask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

// The status files are replaced thousands of times in a test: on a private
// tmpfs /tmp (as on the device) that takes milliseconds, not seconds.
class Progress : public testsupport::PrivateTmp, public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        testsupport::ResetRunState();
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

TEST_F(Progress, FinishSetsItsCodeInOneStepUnderAPollingWatcher) {
    // The watch loop ends on the first non-zero result it sees: a -1 seen
    // between the 101 and the code would end the run with the wrong status.
    std::atomic<bool> bStop{false};
    std::atomic<long> lPolls{0};
    std::atomic<long> lWrong{0};
    std::thread poller([&] {
        while (!bStop.load()) {
            int32_t lResult = UPDATE_GetState().lResult;
            if (lResult != 0 && lResult != -2 && lResult != -3 && lResult != -4) ++lWrong;
            ++lPolls;
        }
    });
    const int32_t alCodes[] = {-2, -3, -4};
    // At least 6000 codes, and on until the poller has looked as often
    // (a poller thread that a busy machine starts late or runs seldom only
    // makes the test longer; a minute at most).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (int i = 0; i < 6000 || (lPolls.load() <= 6000 && std::chrono::steady_clock::now() < deadline); ++i) {
        {
            UPDATE_StateLock lock;
            g_stUpdateState.lResult = 0;
        }
        UPDATE_Finish(alCodes[i % 3]);
        ASSERT_EQ(UPDATE_GetState().lResult, alCodes[i % 3]);
    }
    bStop.store(true);
    poller.join();
    EXPECT_GT(lPolls.load(), 6000);
    EXPECT_EQ(lWrong.load(), 0);
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "101");
}

TEST_F(Progress, ProgressFileIsReplacedNeverCut) {
    // A reader polling the file sees a whole value at every moment: the new
    // text is renamed over the old one, so the inode a reader opened never changes.
    UPDATE_ReportRate(60);
    struct stat before {};
    ASSERT_EQ(stat(UPDATE_RATE_FILE, &before), 0);
    UPDATE_ReportRate(7);
    struct stat after {};
    ASSERT_EQ(stat(UPDATE_RATE_FILE, &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "7");
    EXPECT_EQ(after.st_mode & 0777, 0644u & ~CurrentUmask());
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
