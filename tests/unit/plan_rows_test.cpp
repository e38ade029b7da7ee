// The engine runs the rows of a checked plan exactly as checked: the
// commands come from the plan, not from a second planning against what the
// device says now. The flash operations are recorded instead of run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply/engine.h"
#include "apply/write_plan.h"
#include "flash/writer.h"
#include "board/kinds.h"
#include "flash_test_util.h"
#include "run_scope.h"
#include "test_support.h"

namespace {

using namespace flashtest;

constexpr uint32_t kBlock = 0x20000;

std::vector<std::string> g_ran;

int RecordExec(char* const* ppszArgv) {
    g_ran.push_back(testsupport::JoinWords(ppszArgv));
    return 0;
}
int RecordShell(const char* pszCmd) {
    g_ran.emplace_back(std::string("sh: ") + pszCmd);
    return 0;
}
void NoSleep(uint32_t) {}
int NoEnv(NVRAM_PARA_S*) { return 0; }
int SameData(const char* pszDev, const char* pszFile, uint32_t ulOffset, uint32_t ulLength, uint64_t*) {
    g_ran.push_back(std::string("read back ") + pszDev + " " + pszFile + " " + std::to_string(ulOffset) + " " +
                    std::to_string(ulLength));
    return 0;
}
const FLASH_WRITE_OPS_S kRecording = {NoEnv, SameData, nullptr, nullptr, nullptr, nullptr};

class CheckedRows : public ::testing::Test {
protected:
    testsupport::RunScope m_run;
    void SetUp() override {
        testsupport::UseBoard(0);
        g_ran.clear();
        m_run.Run().pstFlashWriteOps = &kRecording;
        m_run.Platform().pfnRunProgram = RecordExec;
        m_run.Platform().pfnRunShell = RecordShell;
        m_run.Platform().pfnSleepMs = NoSleep;
    }

    // Board 0's kernel and program rows checked against partitions of four
    // blocks each, the package at pszFile.
    void Check(uint32_t ulPassKinds, const char* pszFile) {
        m_stTable.ulFileNum = 11;
        m_stTable.astFile.resize(11);
        m_stTable.astFile[3] = {"uImage", 1000, 4096, 0, 0};
        m_stTable.astFile[4] = {"program", 2000, 5096, 0, 0};
        std::vector<FLASH_DEV_FACTS_S> facts = {{"/dev/mtd4", 1, 4, 4 * kBlock, kBlock, 0, 0, 0},
                                                {"/dev/mtd5", 1, 4, 4 * kBlock, kBlock, 0, 0, 0}};
        // A yaffs2 root: the program partition is written with "nandwrite -o".
        // This host's /proc/cmdline names no yaffs2 root: planned again here, the
        // row would get "-p".
        UPDATE_PLAN_INPUT_S stIn{g_pstFlashLayout, kYaffs2, ulPassKinds, &m_stTable, 7096, pszFile,
                                 facts.data(), static_cast<unsigned>(facts.size()), "All.bin"};
        UPDATE_FAULT_S stFault;
        ASSERT_EQ(UPDATE_CheckWritePlan(stIn, &m_stPlan, &stFault), 0) << stFault.Text();
    }

    UPDATE_FILE_TABLE_S m_stTable;
    UPDATE_WRITE_PLAN_S m_stPlan{};
};

}  // namespace

TEST_F(CheckedRows, RowRunsTheCommandsItWasCheckedWith) {
    Check(UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM, "/tmp/Program.bin");
    const UPDATE_PLAN_ROW_S& stProgram = m_stPlan.astRow[UPDATE_ROW_PROGRAM];
    ASSERT_STREQ(stProgram.stWrite.szWriteCmd, "/usr/sbin/nandwrite -o /dev/mtd5 -g 5096 -l 2000 -m /tmp/Program.bin");

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_WritePlanRow(m_stPlan, UPDATE_ROW_PROGRAM), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_ran, (std::vector<std::string>{"/tmp/busybox flash_eraseall /dev/mtd5",
                                               "/usr/sbin/nandwrite -o /dev/mtd5 -g 5096 -l 2000 -m /tmp/Program.bin",
                                               "read back /dev/mtd5 /tmp/Program.bin 5096 2000"}));
    EXPECT_NE(out.find("Begin write flash, mtd:/dev/mtd5\n"), std::string::npos) << out;
}

// What the plan holds is what runs, even where the row was changed after
// the check (as a device whose facts moved would have it planned now):
// nothing is planned again at the write.
TEST_F(CheckedRows, RowChangedAfterTheCheckIsNotPlannedAgain) {
    Check(UPDATE_TYPE_UIMAGE, "/tmp/Program.bin");
    UPDATE_PLAN_ROW_S& stKernel = m_stPlan.astRow[UPDATE_ROW_UIMAGE];
    stKernel.stFile.FileLength = 999999;  // the descriptor as some later look would see it
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_WritePlanRow(m_stPlan, UPDATE_ROW_UIMAGE), 0);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_ran, (std::vector<std::string>{"/tmp/busybox flash_eraseall /dev/mtd4",
                                               "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 1000 -m /tmp/Program.bin",
                                               "read back /dev/mtd4 /tmp/Program.bin 4096 1000"}));
}

// One table of the rows, in the order a pass runs them: the stores of the
// customization archive first, the boot environment refresh right before
// the boot loader, the slave board's rows last.
TEST(PlanRows, OneTableInThePassOrder) {
    EXPECT_TRUE(g_astPlanRows[UPDATE_ROW_CUSTOM].bStore());
    EXPECT_EQ(g_astPlanRows[UPDATE_ROW_CUSTOM].ulKind, UPDATE_TYPE_OEM);
    EXPECT_EQ(UPDATE_ROW_BOOTENV + 1, UPDATE_ROW_UBOOT);
    EXPECT_EQ(g_astPlanRows[UPDATE_ROW_BOOTENV].eWork, UPDATE_WORK_BOOTENV);
    bool bSlaveSeen = false;
    for (const UPDATE_PLAN_ROW_DEF_S& stRow : g_astPlanRows) {
        EXPECT_FALSE(bSlaveSeen && !stRow.bSlave) << stRow.pszName << " after a slave row";
        bSlaveSeen = bSlaveSeen || stRow.bSlave;
        if (stRow.bPartition()) {
            // A failed write either ends the pass or fails it after the later rows.
            EXPECT_NE(stRow.pszFailure == nullptr, stRow.pszLater == nullptr) << stRow.pszName;
            EXPECT_NE(stRow.pszHeadline, nullptr) << stRow.pszName;
        }
    }
    EXPECT_TRUE(bSlaveSeen);
    // What the boot loader reads sends the device to recovery when broken.
    for (auto eRow : {UPDATE_ROW_UIMAGE, UPDATE_ROW_PROGRAM, UPDATE_ROW_UBOOT, UPDATE_ROW_BOOTENV}) {
        EXPECT_TRUE(g_astPlanRows[eRow].bBootRead) << g_astPlanRows[eRow].pszName;
    }
    for (auto eRow : {UPDATE_ROW_CUSTOM, UPDATE_ROW_ACTIVEX, UPDATE_ROW_CONFIG}) {
        EXPECT_FALSE(g_astPlanRows[eRow].bBootRead) << g_astPlanRows[eRow].pszName;
    }
}
