// The partition writer: the command lines it plans for each board, partition
// and root file system, and how it runs them (retries, messages, results).
// Plans are run with recording stand-ins for the command runners, so no
// program is started and no device is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bootenv/nvram.h"
#include "foundation/log.h"
#include "board/layout.h"
#include "flash/partition.h"
#include "flash/writer.h"
#include "flash_test_util.h"
#include "run_scope.h"
#include "test_support.h"

namespace {

using namespace flashtest;

struct PlanCase {
    const char* pszName;
    uint32_t ulBoardId;
    FLASH_ROOT_FS_S stRoot;
    const char* pszDev;
    uint32_t ulFileOffset, ulFileLength, ulFlashOffset;
    uint32_t ulKind;
    const char* pszErase;
    const char* pszWrite;
    const char* pszMark;  // null: none
    bool bSyncMmap;
};

class WriterPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(WriterPlan, CommandLines) {
    const PlanCase& c = GetParam();
    const FLASH_LAYOUT_S* pstLayout = Layout(c.ulBoardId);
    ASSERT_NE(pstLayout, nullptr);
    FLASH_WRITE_PLAN_S stPlan;
    ASSERT_EQ(FLASH_PlanWrite(pstLayout, c.stRoot, c.pszDev, "/tmp/Program.bin", pstLayout->ulFlashType,
                              c.ulFileOffset, c.ulFileLength, c.ulFlashOffset, &stPlan),
              0);
    EXPECT_EQ(stPlan.ulKind, c.ulKind);
    EXPECT_STREQ(stPlan.szEraseCmd, c.pszErase);
    EXPECT_STREQ(stPlan.szWriteCmd, c.pszWrite);
    EXPECT_STREQ(stPlan.pszConsoleMark ? stPlan.pszConsoleMark : "", c.pszMark ? c.pszMark : "");
    EXPECT_EQ(stPlan.bSetSyncMmap, c.bSyncMmap);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterPlan,
    ::testing::Values(
        PlanCase{"nand_yaffs2_program", 0, kYaffs2, "/dev/mtd5", 4096, 1000, 0, FLASH_PLAN_NAND,
                 "/tmp/busybox flash_eraseall /dev/mtd5",
                 "/usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 1000 -m /tmp/Program.bin", "MTD_PROGRAM", false},
        PlanCase{"nand_yaffs2_activex", 0, kYaffs2, "/dev/mtd6", 8192, 300, 0, FLASH_PLAN_NAND,
                 "/tmp/busybox flash_eraseall /dev/mtd6",
                 "/usr/sbin/nandwrite -o /dev/mtd6 -g 8192 -l 300 -m /tmp/Program.bin", "MTD_PROGRAM", false},
        PlanCase{"nand_yaffs2_kernel", 0, kYaffs2, "/dev/mtd4", 4096, 1000, 0, FLASH_PLAN_NAND,
                 "/tmp/busybox flash_eraseall /dev/mtd4",
                 "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 1000 -m /tmp/Program.bin", nullptr, false},
        PlanCase{"nand_jffs2_program", 0, kJffs2, "/dev/mtd5", 4096, 1000, 0, FLASH_PLAN_NAND,
                 "/tmp/busybox flash_eraseall /dev/mtd5",
                 "/usr/sbin/nandwrite -p /dev/mtd5 -g 4096 -l 1000 -m /tmp/Program.bin", nullptr, false},
        PlanCase{"nand_ubi_program", 0, kUbiEra, "/dev/mtd5", 4096, 1000, 0, FLASH_PLAN_NAND,
                 "/tmp/busybox flash_eraseall /dev/mtd5",
                 "/usr/sbin/nandwrite -p /dev/mtd5 -g 4096 -l 1000 -m /tmp/Program.bin", nullptr, false},
        PlanCase{"nand_ubi_config_wipes_runtime", 0, kUbiEra, "/dev/mtd3", 4096, 1000, 0,
                 FLASH_PLAN_WIPE_RUNTIME, "", "", nullptr, false},
        PlanCase{"nand_jffs2_config_erased_only", 0, kJffs2, "/dev/mtd3", 4096, 1000, 0, FLASH_PLAN_NAND,
                 "/tmp/busybox flash_eraseall /dev/mtd3", "", nullptr, false},
        PlanCase{"nand_ubi_uboot", 0, kUbiEra, "/dev/mtd1", 12288, 262144, 0, FLASH_PLAN_NAND,
                 "/tmp/busybox flash_eraseall /dev/mtd1",
                 "/usr/sbin/nandwrite_mboot -g 12288 -l 262144 -m /tmp/Program.bin", "MTD_BOOTLOAD", false},
        PlanCase{"nand_squashfs_uboot", 0, kSquashfs, "/dev/mtd1", 12288, 262144, 0, FLASH_PLAN_NAND,
                 "/tmp/busybox flash_eraseall /dev/mtd1",
                 "/usr/sbin/nandwrite -p /dev/mtd1 -g 12288 -l 262144 -m /tmp/Program.bin", nullptr, false},
        // The MTD under the UBI volume is never erased: it carries the UBI headers.
        PlanCase{"nand_ubi_tvconfig", 6, kUbiEra, "/dev/mtd9", 8192, 4096, 0, FLASH_PLAN_UBI_VOLUME, "",
                 "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 8192 -s 4096 /tmp/Program.bin", "MTD_BOOTLOAD", true},
        PlanCase{"nand_jffs2_tvconfig", 6, kJffs2, "/dev/mtd9", 8192, 4096, 0, FLASH_PLAN_NAND,
                 "/tmp/busybox flash_eraseall /dev/mtd9",
                 "/usr/sbin/nandwrite -p /dev/mtd9 -g 8192 -l 4096 -m /tmp/Program.bin", nullptr, false},
        // Board 1 has no web plug-in partition: its null device matches nothing.
        PlanCase{"nand_yaffs2_no_activex_partition", 1, kYaffs2, "/dev/mtd6", 0, 512, 0, FLASH_PLAN_NAND,
                 "/tmp/busybox flash_eraseall /dev/mtd6",
                 "/usr/sbin/nandwrite -p /dev/mtd6 -g 0 -l 512 -m /tmp/Program.bin", nullptr, false},
        PlanCase{"nor_kernel_at_chip_offset", 3, kJffs2, "/dev/mtd4", 4096, 2097152, 720896, FLASH_PLAN_NOR,
                 "", "/tmp/busybox flashcp -g 4096 -l 2097152 -o 720896 /tmp/Program.bin /dev/mtd0", nullptr,
                 false},
        PlanCase{"nor_board4_activex", 4, kYaffs2, "/dev/mtd7", 40960, 65536, 7340032, FLASH_PLAN_NOR, "",
                 "/tmp/busybox flashcp -g 40960 -l 65536 -o 7340032 /tmp/Program.bin /dev/mtd0", nullptr, false},
        PlanCase{"nor_config_erased_only", 3, kJffs2, "/dev/mtd3", 4096, 1000, 786432, FLASH_PLAN_NOR, "",
                 "/tmp/busybox flash_eraseall /dev/mtd3", nullptr, false},
        PlanCase{"nor_ubi_config_still_erased", 3, kUbiEra, "/dev/mtd3", 4096, 1000, 786432, FLASH_PLAN_NOR,
                 "", "/tmp/busybox flash_eraseall /dev/mtd3", nullptr, false},
        PlanCase{"nor_ubi_uboot_plain_flashcp", 4, kUbiEra, "/dev/mtd1", 4096, 1000, 0, FLASH_PLAN_NOR, "",
                 "/tmp/busybox flashcp -g 4096 -l 1000 -o 0 /tmp/Program.bin /dev/mtd0", nullptr, false}),
    [](const ::testing::TestParamInfo<PlanCase>& stInfo) { return stInfo.param.pszName; });

struct DirectCase {
    const char* pszName;
    uint32_t ulBoardId;
    const char* pszDev;
    const char* pszFile;
    uint32_t ulKind;
    const char* pszErase;
    const char* pszWrite;
};

class WriterPlanDirect : public ::testing::TestWithParam<DirectCase> {};

TEST_P(WriterPlanDirect, CommandLines) {
    const DirectCase& c = GetParam();
    const FLASH_LAYOUT_S* pstLayout = Layout(c.ulBoardId);
    ASSERT_NE(pstLayout, nullptr);
    FLASH_WRITE_PLAN_S stPlan;
    ASSERT_EQ(FLASH_PlanWriteDirect(pstLayout, c.pszDev, c.pszFile, pstLayout->ulFlashType, 0, 123456, 0,
                                    &stPlan),
              0);
    EXPECT_EQ(stPlan.ulKind, c.ulKind);
    EXPECT_STREQ(stPlan.szEraseCmd, c.pszErase);
    EXPECT_STREQ(stPlan.szWriteCmd, c.pszWrite);
    EXPECT_EQ(stPlan.pszConsoleMark, nullptr);
    EXPECT_FALSE(stPlan.bSetSyncMmap);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriterPlanDirect,
    ::testing::Values(
        DirectCase{"nand_program", 0, "/dev/mtd5", "/tmp/program.img", FLASH_PLAN_NAND,
                   "/bin/busybox flash_eraseall /dev/mtd5",
                   "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 123456 -m /tmp/program.img"},
        DirectCase{"nand_activex", 0, "/dev/mtd6", "/tmp/activex.img", FLASH_PLAN_NAND,
                   "/bin/busybox flash_eraseall /dev/mtd6",
                   "/usr/sbin/nandwrite -o /dev/mtd6 -g 0 -l 123456 -m /tmp/activex.img"},
        DirectCase{"nand_kernel", 0, "/dev/mtd4", "/tmp/uImage", FLASH_PLAN_NAND,
                   "/bin/busybox flash_eraseall /dev/mtd4",
                   "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 123456 -m /tmp/uImage"},
        DirectCase{"nand_uboot_no_boot_loader_writer", 0, "/dev/mtd1", "/tmp/u-boot.bin", FLASH_PLAN_NAND,
                   "/bin/busybox flash_eraseall /dev/mtd1",
                   "/usr/sbin/nandwrite -p /dev/mtd1 -g 0 -l 123456 -m /tmp/u-boot.bin"},
        DirectCase{"nand_config_erased_only", 0, "/dev/mtd3", "/tmp/config.img", FLASH_PLAN_NAND,
                   "/bin/busybox flash_eraseall /dev/mtd3", ""},
        DirectCase{"nand_tvconfig_plain", 6, "/dev/mtd9", "/tmp/tv.img", FLASH_PLAN_NAND,
                   "/bin/busybox flash_eraseall /dev/mtd9",
                   "/usr/sbin/nandwrite -p /dev/mtd9 -g 0 -l 123456 -m /tmp/tv.img"},
        DirectCase{"nor_kernel_own_device", 3, "/dev/mtd4", "/tmp/uImage", FLASH_PLAN_NOR, "",
                   "/bin/busybox flashcp -g 0 -l 123456 -o 0 /tmp/uImage /dev/mtd4"},
        DirectCase{"nor_slave_kernel", 3, "/dev/mtd10", "/tmp/uImage_slave", FLASH_PLAN_NOR, "",
                   "/bin/busybox flashcp -g 0 -l 123456 -o 0 /tmp/uImage_slave /dev/mtd10"},
        DirectCase{"nor_config_erased", 4, "/dev/mtd3", "/tmp/config.img", FLASH_PLAN_NOR, "",
                   "/bin/busybox flash_eraseall /dev/mtd3"}),
    [](const ::testing::TestParamInfo<DirectCase>& stInfo) { return stInfo.param.pszName; });

TEST(WriterPlanRefusal, WordsTheRunnerWouldSplitOrCut) {
    const FLASH_LAYOUT_S* pstLayout = Layout(0);
    ASSERT_NE(pstLayout, nullptr);
    const std::string longPath = "/tmp/" + std::string(500, 'p');
    struct {
        const char* pszDev;
        const char* pszFile;
    } const cases[] = {
        {"/dev/mtd5", "/mnt/usb/new fw/Program.bin"},
        {"/dev/mtd5", "/tmp/Program\t.bin"},
        {"/dev/mtd5", ""},
        {"/dev/mtd5", nullptr},
        {nullptr, "/tmp/Program.bin"},
        {"", "/tmp/Program.bin"},
        {"/dev/mtd5", longPath.c_str()},
    };
    for (const auto& c : cases) {
        for (uint32_t ulType : {FLASH_TYPE_NOR, FLASH_TYPE_NAND}) {
            FLASH_WRITE_PLAN_S stPlan;
            EXPECT_EQ(FLASH_PlanWrite(pstLayout, kYaffs2, c.pszDev, c.pszFile, ulType, 0, 1, 0, &stPlan), -1)
                << (c.pszFile ? c.pszFile : "(null)");
            EXPECT_EQ(FLASH_PlanWriteDirect(pstLayout, c.pszDev, c.pszFile, ulType, 0, 1, 0, &stPlan), -1)
                << (c.pszFile ? c.pszFile : "(null)");
        }
    }
}

// ---------------------------------------------------------------------------
// Running plans.

struct Recorder {
    std::vector<std::string> calls;
    std::deque<int> execResults;  // taken in turn; 0 once used up
    int iSetEnvResult = 0;
    std::vector<NVRAM_PARA_S> records;
    std::deque<int> readBackResults;  // taken in turn; FLASH_READBACK_SAME once used up
    int iInPlaceResult = FLASH_READBACK_DIFFERS;  // the partition holds something else
    uint64_t ullUsable = ~uint64_t{0};
    std::deque<int64_t> blocksOfImageBytes;  // taken in turn; -1 once used up
    int iMarkBadResult = 0;
};
Recorder* g_pRecorder = nullptr;

int FakeExec(char* const* ppszArgv) {
    g_pRecorder->calls.push_back("exec " + testsupport::JoinWords(ppszArgv));
    if (g_pRecorder->execResults.empty()) return 0;
    int iRet = g_pRecorder->execResults.front();
    g_pRecorder->execResults.pop_front();
    return iRet;
}
int FakeShell(const char* pszCmd) {
    g_pRecorder->calls.push_back(std::string("shell ") + pszCmd);
    return 0;
}
void FakeSleep(uint32_t ulMs) {
    g_pRecorder->calls.push_back(ulMs % 1000 == 0 ? "sleep " + std::to_string(ulMs / 1000)
                                                  : "sleep " + std::to_string(ulMs) + " ms");
}
int FakeSetEnv(NVRAM_PARA_S* pstPara) {
    g_pRecorder->calls.push_back("setenv");
    g_pRecorder->records.push_back(*pstPara);
    return g_pRecorder->iSetEnvResult;
}

int FakeReadBack(const char* pszDev, const char* pszFile, uint32_t ulFileOffset, uint32_t ulLength,
                 uint64_t* pullAt) {
    g_pRecorder->calls.push_back(std::string("readback ") + pszDev + " " + pszFile + " " +
                                 std::to_string(ulFileOffset) + " " + std::to_string(ulLength));
    if (g_pRecorder->readBackResults.empty()) return FLASH_READBACK_SAME;
    int iRet = g_pRecorder->readBackResults.front();
    g_pRecorder->readBackResults.pop_front();
    *pullAt = 77;
    return iRet;
}

int FakeInPlace(const char* pszDev, uint64_t ullDevOffset, const char* pszFile, uint32_t ulFileOffset,
                uint32_t ulLength, uint64_t*) {
    g_pRecorder->calls.push_back(std::string("inplace ") + pszDev + " " + std::to_string(ullDevOffset) + " " +
                                 pszFile + " " + std::to_string(ulFileOffset) + " " + std::to_string(ulLength));
    return g_pRecorder->iInPlaceResult;
}
uint64_t FakeUsable(const char*) { return g_pRecorder->ullUsable; }
int64_t FakeBlockOf(const char*, uint64_t) {
    if (g_pRecorder->blocksOfImageBytes.empty()) return -1;
    int64_t llBlock = g_pRecorder->blocksOfImageBytes.front();
    g_pRecorder->blocksOfImageBytes.pop_front();
    return llBlock;
}
int FakeMarkBad(const char* pszDev, uint64_t ullBlock) {
    g_pRecorder->calls.push_back(std::string("markbad ") + pszDev + " " + std::to_string(ullBlock));
    return g_pRecorder->iMarkBadResult;
}

const FLASH_WRITE_OPS_S kFakeOps = {FakeSetEnv, FakeReadBack, FakeInPlace, FakeUsable, FakeBlockOf, FakeMarkBad};

class WriterRun : public ::testing::Test {
protected:
    testsupport::RunScope m_run;
    void SetUp() override {
        g_pRecorder = &rec;
        m_run.Platform().pfnRunProgram = FakeExec;
        m_run.Platform().pfnRunShell = FakeShell;
        m_run.Platform().pfnSleepMs = FakeSleep;
        m_pLogFile = std::tmpfile();
        ASSERT_NE(m_pLogFile, nullptr);
        g_pLogFile = m_pLogFile;
    }
    void TearDown() override {
        g_pLogFile = nullptr;
        if (m_pLogFile) std::fclose(m_pLogFile);
        g_pRecorder = nullptr;
    }
    FLASH_WRITE_PLAN_S Plan(uint32_t ulBoardId, FLASH_ROOT_FS_S stRoot, const char* pszDev) {
        const FLASH_LAYOUT_S* pstLayout = Layout(ulBoardId);
        FLASH_WRITE_PLAN_S stPlan{};
        EXPECT_EQ(FLASH_PlanWrite(pstLayout, stRoot, pszDev, "/tmp/Program.bin", pstLayout->ulFlashType, 4096,
                                  1000, 720896, &stPlan),
                  0);
        return stPlan;
    }
    int Run(const FLASH_WRITE_PLAN_S& stPlan) {
        ::testing::internal::CaptureStdout();
        int iRet = FLASH_RunWritePlan(stPlan, kFakeOps);
        console = ::testing::internal::GetCapturedStdout();
        std::fflush(m_pLogFile);
        std::rewind(m_pLogFile);
        logFile.clear();
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), m_pLogFile)) > 0) logFile.append(buf, n);
        return iRet;
    }
    int Count(const std::string& prefix) const {
        int n = 0;
        for (const auto& c : rec.calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    Recorder rec;
    std::string console;
    std::string logFile;

private:
    FILE* m_pLogFile = nullptr;
};

TEST_F(WriterRun, NandWriteThatAlwaysFailsTriesTenTimesOneSecondApart) {
    rec.execResults = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(Run(Plan(0, kYaffs2, "/dev/mtd5")), -1);

    std::string expected =
        "/tmp/busybox flash_eraseall /dev/mtd5\n"
        "MTD_PROGRAM/usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 1000 -m /tmp/Program.bin\n";
    for (int i = 0; i < 10; ++i) expected += "NAND flash write failed[" + std::to_string(i) + "].\n";
    expected += "NAND flash write final failed.\n";
    EXPECT_EQ(console, expected);

    std::vector<std::string> calls = {"exec /tmp/busybox flash_eraseall /dev/mtd5"};
    for (int i = 0; i < 10; ++i) {
        if (i > 0) calls.push_back("sleep 1");
        calls.push_back("exec /usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 1000 -m /tmp/Program.bin");
    }
    EXPECT_EQ(rec.calls, calls);
}

TEST_F(WriterRun, NorWriteThatAlwaysFailsReportsEachResult) {
    rec.execResults = {1, 1, 1, 1, 1, 255, 1, 1, 1, -1};
    EXPECT_EQ(Run(Plan(3, kJffs2, "/dev/mtd4")), -1);
    EXPECT_EQ(Count("exec /tmp/busybox flashcp -g 4096 -l 1000 -o 720896 /tmp/Program.bin /dev/mtd0"), 10);
    EXPECT_EQ(Count("sleep 1"), 9);
    EXPECT_NE(console.find("NOR flash write failed[0] error [1]\n"), std::string::npos);
    EXPECT_NE(console.find("NOR flash write failed[5] error [255]\n"), std::string::npos);
    EXPECT_NE(console.find("NOR flash write failed[9] error [-1]\nNOR flash write final failed.\n"),
              std::string::npos);
    EXPECT_EQ(console.find("Write flash over."), std::string::npos);
}

TEST_F(WriterRun, WriteThatSucceedsOnTheThirdAttempt) {
    rec.execResults = {0, 1, 1, 0};
    EXPECT_EQ(Run(Plan(0, kJffs2, "/dev/mtd4")), 0);
    EXPECT_EQ(Count("exec /tmp/busybox flash_eraseall"), 1);  // the erase is not repeated
    EXPECT_EQ(Count("exec /usr/sbin/nandwrite -p /dev/mtd4"), 3);
    EXPECT_EQ(Count("sleep 1"), 2);
    EXPECT_NE(console.find("NAND flash write failed[1].\nWrite flash over.\n"), std::string::npos);
    EXPECT_EQ(console.find("MTD_PROGRAM"), std::string::npos);
}

TEST_F(WriterRun, EraseFailureIsReturnedAndNothingIsWritten) {
    for (int iErase : {1, -1}) {
        rec = Recorder{};
        rec.execResults = {iErase};
        EXPECT_EQ(Run(Plan(0, kYaffs2, "/dev/mtd5")), iErase);
        EXPECT_EQ(rec.calls, std::vector<std::string>{"exec /tmp/busybox flash_eraseall /dev/mtd5"});
        EXPECT_EQ(console, "/tmp/busybox flash_eraseall /dev/mtd5\nErase flash failed.\n");
        EXPECT_NE(logFile.find("Erase flash failed, err=" + std::to_string(iErase) + "\n"), std::string::npos);
    }
}

TEST_F(WriterRun, ConfigurationOnUbiEraRootOnlyWipesRuntime) {
    EXPECT_EQ(Run(Plan(0, kUbiEra, "/dev/mtd3")), 0);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"shell rm -rf /var/runtime/*"});
    EXPECT_EQ(console, "rm -rf /var/runtime/*.\n");
}

TEST_F(WriterRun, ConfigurationOnJffs2RootIsErasedNotWritten) {
    EXPECT_EQ(Run(Plan(0, kJffs2, "/dev/mtd3")), 0);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"exec /tmp/busybox flash_eraseall /dev/mtd3"});
    EXPECT_EQ(console, "/tmp/busybox flash_eraseall /dev/mtd3\nWrite flash over.\n");
}

TEST_F(WriterRun, BootLoaderOnUbiEraRoot) {
    EXPECT_EQ(Run(Plan(0, kUbiEra, "/dev/mtd1")), 0);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{
                             "inplace /dev/mtd1 0 /tmp/Program.bin 4096 1000",
                             "exec /tmp/busybox flash_eraseall /dev/mtd1",
                             "exec /usr/sbin/nandwrite_mboot -g 4096 -l 1000 -m /tmp/Program.bin",
                             "readback /dev/mtd1 /tmp/Program.bin 4096 1000"}));
    EXPECT_NE(console.find("MTD_BOOTLOAD/usr/sbin/nandwrite_mboot"), std::string::npos);
}

TEST_F(WriterRun, TvConfigurationSetsSyncMmapAfterTheWriteWhateverItsResult) {
    for (int iSetEnv : {0, -1}) {
        rec = Recorder{};
        rec.iSetEnvResult = iSetEnv;
        EXPECT_EQ(Run(Plan(6, kUbiEra, "/dev/mtd9")), 0);
        EXPECT_EQ(rec.calls, (std::vector<std::string>{
                                 "exec /usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 4096 -s 1000 /tmp/Program.bin",
                                 "readback /dev/ubi0_0 /tmp/Program.bin 4096 1000", "setenv"}));
        NVRAM_PARA_S stExpected;
        NVRAM_FillPara(&stExpected, "sync_mmap", "1");
        EXPECT_EQ(std::memcmp(&rec.records[0], &stExpected, sizeof(stExpected)), 0);
        EXPECT_NE(console.find("Write flash over.\n"), std::string::npos);
    }
}

TEST_F(WriterRun, TvConfigurationWriteFailureSetsNothing) {
    rec.execResults = std::deque<int>(10, 1);
    EXPECT_EQ(Run(Plan(6, kUbiEra, "/dev/mtd9")), -1);
    EXPECT_EQ(Count("setenv"), 0);
    EXPECT_EQ(Count("exec /tmp/busybox flash_eraseall"), 0);
}

TEST_F(WriterRun, NandImageIsReadBackAfterTheWrite) {
    EXPECT_EQ(Run(Plan(0, kJffs2, "/dev/mtd4")), 0);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{
                             "exec /tmp/busybox flash_eraseall /dev/mtd4",
                             "exec /usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 1000 -m /tmp/Program.bin",
                             "readback /dev/mtd4 /tmp/Program.bin 4096 1000"}));
    EXPECT_EQ(console, "/tmp/busybox flash_eraseall /dev/mtd4\n"
                       "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 1000 -m /tmp/Program.bin\n"
                       "Write flash over.\n");
}

TEST_F(WriterRun, WrongDataIsAFailedAttemptAndThePartitionIsErasedAgain) {
    rec.readBackResults = {FLASH_READBACK_DIFFERS, FLASH_READBACK_UNREADABLE};  // then equal once used up
    EXPECT_EQ(Run(Plan(0, kYaffs2, "/dev/mtd5")), 0);
    const std::string erase = "exec /tmp/busybox flash_eraseall /dev/mtd5";
    const std::string write = "exec /usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 1000 -m /tmp/Program.bin";
    const std::string back = "readback /dev/mtd5 /tmp/Program.bin 4096 1000";
    EXPECT_EQ(rec.calls, (std::vector<std::string>{erase, write, back, "sleep 1", erase, write, back, "sleep 1",
                                                   erase, write, back}));
    EXPECT_NE(console.find("NAND flash read back differs from the image at byte 77.\nNAND flash write failed[0].\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("NAND flash read back failed.\nNAND flash write failed[1].\n"), std::string::npos);
    EXPECT_NE(console.find("Write flash over.\n"), std::string::npos);
}

TEST_F(WriterRun, ImageThatNeverReadsBackRightFailsAfterTenAttempts) {
    rec.readBackResults = std::deque<int>(10, FLASH_READBACK_DIFFERS);
    EXPECT_EQ(Run(Plan(0, kJffs2, "/dev/mtd4")), -1);
    EXPECT_EQ(Count("exec /usr/sbin/nandwrite"), 10);
    EXPECT_EQ(Count("readback"), 10);
    EXPECT_EQ(Count("exec /tmp/busybox flash_eraseall"), 10);
    EXPECT_NE(console.find("NAND flash write failed[9].\nNAND flash write final failed.\n"), std::string::npos);
    EXPECT_EQ(console.find("Write flash over."), std::string::npos);
}

TEST_F(WriterRun, EraseBeforeARetryThatFailsEndsTheWrite) {
    rec.readBackResults = {FLASH_READBACK_DIFFERS};
    rec.execResults = {0, 0, 5};  // erase, write, the second erase
    EXPECT_EQ(Run(Plan(0, kJffs2, "/dev/mtd4")), 5);
    EXPECT_EQ(Count("exec /usr/sbin/nandwrite"), 1);
    EXPECT_NE(console.find("Erase flash failed.\n"), std::string::npos);
}

TEST_F(WriterRun, NorImageIsVerifiedByTheFlashcpApplet) {
    // The plan still says where the image lies, for a read-back after
    // another tool has written it.
    FLASH_WRITE_PLAN_S stPlan = Plan(3, kJffs2, "/dev/mtd4");
    EXPECT_EQ(Run(stPlan), 0);
    EXPECT_EQ(Count("readback"), 0);
    EXPECT_TRUE(stPlan.bReadBack);
    EXPECT_STREQ(stPlan.szReadBackDev, "/dev/mtd0");
}

TEST_F(WriterRun, VolumeWrittenWrongIsWrittenAgainWithoutAnErase) {
    rec.readBackResults = {FLASH_READBACK_DIFFERS};
    EXPECT_EQ(Run(Plan(6, kUbiEra, "/dev/mtd9")), 0);
    EXPECT_EQ(Count("exec /usr/sbin/ubiupdatevol"), 2);
    EXPECT_EQ(Count("exec /tmp/busybox flash_eraseall"), 0);
}

TEST_F(WriterRun, BootLoaderThatIsAlreadyInPlaceIsNeitherErasedNorWritten) {
    struct Row {
        uint32_t board;
        FLASH_ROOT_FS_S root;
        const char* inPlace;  // the read of the partition first
    } rows[] = {
        {0, kYaffs2, "inplace /dev/mtd1 0 /tmp/Program.bin 4096 1000"},
        {0, kUbiEra, "inplace /dev/mtd1 0 /tmp/Program.bin 4096 1000"},
        {3, kJffs2, "inplace /dev/mtd0 720896 /tmp/Program.bin 4096 1000"},  // NOR: in the chip at its offset
    };
    for (const Row& r : rows) {
        rec = Recorder{};
        rec.iInPlaceResult = FLASH_READBACK_SAME;
        EXPECT_EQ(Run(Plan(r.board, r.root, "/dev/mtd1")), 0) << r.board;
        EXPECT_EQ(rec.calls, std::vector<std::string>{r.inPlace}) << r.board;
        EXPECT_EQ(console, "") << r.board;
        EXPECT_NE(logFile.find("boot loader unchanged, not written\n"), std::string::npos) << logFile;
        // Holding something else, it is written.
        const std::size_t logged = logFile.size();
        rec = Recorder{};
        EXPECT_EQ(Run(Plan(r.board, r.root, "/dev/mtd1")), 0) << r.board;
        EXPECT_EQ(rec.calls.front(), r.inPlace) << r.board;
        EXPECT_GE(rec.calls.size(), 2u) << r.board;
        EXPECT_NE(console.find("Write flash over.\n"), std::string::npos) << r.board;
        EXPECT_EQ(logFile.find("boot loader unchanged", logged), std::string::npos) << r.board;
    }
    // Other partitions are written whatever they hold.
    rec = Recorder{};
    rec.iInPlaceResult = FLASH_READBACK_SAME;
    EXPECT_EQ(Run(Plan(0, kYaffs2, "/dev/mtd5")), 0);
    EXPECT_EQ(Count("inplace"), 0);
    EXPECT_EQ(Count("exec /usr/sbin/nandwrite"), 1);
}

TEST_F(WriterRun, ABlockThatReadsBackWrongAgainAfterItsRewriteIsMarkedBad) {
    const std::string erase = "exec /tmp/busybox flash_eraseall /dev/mtd5";
    const std::string write = "exec /usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 1000 -m /tmp/Program.bin";
    const std::string back = "readback /dev/mtd5 /tmp/Program.bin 4096 1000";
    rec.readBackResults = {FLASH_READBACK_DIFFERS, FLASH_READBACK_DIFFERS};
    rec.blocksOfImageBytes = {0x40000, 0x40000};
    EXPECT_EQ(Run(Plan(0, kYaffs2, "/dev/mtd5")), 0);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{erase, write, back, "sleep 1", erase, write, back,
                                                   "markbad /dev/mtd5 262144", "sleep 1", erase, write, back}));
    EXPECT_NE(console.find("NAND flash block 0x40000 of /dev/mtd5 reads back wrong again, marked bad.\n"
                           "NAND flash write failed[1].\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("Write flash over.\n"), std::string::npos);

    // Wrong in another block each time: nothing is marked.
    rec = Recorder{};
    rec.readBackResults = {FLASH_READBACK_DIFFERS, FLASH_READBACK_DIFFERS};
    rec.blocksOfImageBytes = {0x40000, 0x60000};
    EXPECT_EQ(Run(Plan(0, kYaffs2, "/dev/mtd5")), 0);
    EXPECT_EQ(Count("markbad"), 0);
    EXPECT_EQ(Count("exec /usr/sbin/nandwrite"), 3);

    // A second block going wrong after the first was retired is left alone:
    // wear does not move along with the image.
    rec = Recorder{};
    rec.readBackResults = std::deque<int>(10, FLASH_READBACK_DIFFERS);
    rec.blocksOfImageBytes = {0x40000, 0x40000, 0x60000, 0x60000, 0x60000, 0x60000};
    EXPECT_EQ(Run(Plan(0, kYaffs2, "/dev/mtd5")), -1);
    EXPECT_EQ(Count("markbad"), 1);
    EXPECT_EQ(Count("exec /usr/sbin/nandwrite"), 10);

    // A block that cannot be marked ends the write.
    rec = Recorder{};
    rec.readBackResults = {FLASH_READBACK_DIFFERS, FLASH_READBACK_DIFFERS};
    rec.blocksOfImageBytes = {0x40000, 0x40000};
    rec.iMarkBadResult = -1;
    EXPECT_EQ(Run(Plan(0, kYaffs2, "/dev/mtd5")), -1);
    EXPECT_EQ(Count("exec /usr/sbin/nandwrite"), 2);
    EXPECT_NE(console.find("cannot be marked bad"), std::string::npos);
}

TEST_F(WriterRun, AnImageThatNoLongerFitsAroundItsBadBlocksFailsAfterTheErase) {
    // The erase left fewer good bytes than the image needs (blocks it could not erase were marked bad).
    rec.ullUsable = 999;
    EXPECT_EQ(Run(Plan(0, kJffs2, "/dev/mtd4")), -1);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"exec /tmp/busybox flash_eraseall /dev/mtd4"});
    EXPECT_NE(console.find("the image of 1000 bytes no longer fits /dev/mtd4 around its bad blocks "
                           "(999 bytes usable).\n"),
              std::string::npos)
        << console;
    EXPECT_EQ(console.find("Write flash over."), std::string::npos);

    // Exactly the image's size still fits.
    rec = Recorder{};
    rec.ullUsable = 1000;
    EXPECT_EQ(Run(Plan(0, kJffs2, "/dev/mtd4")), 0);
    EXPECT_EQ(Count("exec /usr/sbin/nandwrite"), 1);

    // Erase-only partitions have no image to fit.
    rec = Recorder{};
    rec.ullUsable = 0;
    EXPECT_EQ(Run(Plan(0, kJffs2, "/dev/mtd3")), 0);
}

TEST(WriterFileSize, SizeOrMinusOne) {
    testsupport::TempDir dir;
    const std::string path = dir / "image";
    testsupport::WriteFile(path, "0123456789");
    const char* szPath = path.c_str();
    EXPECT_EQ(UPDATE_GetFileSize(szPath), 10);
    // Sizes the 32-bit result cannot hold give -1, never a cut value.
    const struct {
        off_t llSize;
        int32_t lResult;
    } cases[] = {
        {0x7FFFFFFF, 0x7FFFFFFF},
        {static_cast<off_t>(0x80000000LL), -1},
        {static_cast<off_t>(0x100000001LL), -1},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(truncate(szPath, c.llSize), 0);
        EXPECT_EQ(UPDATE_GetFileSize(szPath), c.lResult) << static_cast<long long>(c.llSize);
    }
    unlink(szPath);
    EXPECT_EQ(UPDATE_GetFileSize(szPath), -1);
}

}  // namespace
