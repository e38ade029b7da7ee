#include "common/fault.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apply/write_plan.h"
#include "common/fixed_text.h"
#include "test_support.h"

namespace {

TEST(Fault, CallersPutWhatTheyWereDoingInFront) {
    UPDATE_FAULT_S stFault;
    EXPECT_FALSE(stFault.bFailed());
    EXPECT_STREQ(stFault.Text(), "");

    EXPECT_EQ(stFault.Set(-4, "%s differs at byte %d", "/dev/mtd4", 17), -4);
    EXPECT_EQ(stFault.AddContext("uImage"), -4);
    EXPECT_EQ(stFault.AddContext("pass %s", "All.bin"), -4);
    EXPECT_TRUE(stFault.bFailed());
    EXPECT_EQ(stFault.lCode, -4);
    EXPECT_STREQ(stFault.Text(), "pass All.bin: uImage: /dev/mtd4 differs at byte 17");

    stFault.Clear();
    EXPECT_FALSE(stFault.bFailed());
    EXPECT_STREQ(stFault.Text(), "");
}

// A text longer than the record is cut at its end: the context in front and
// the start of the reason stay, the buffer is never overrun.
TEST(Fault, LongTextsAreCutAtTheirEnd) {
    const std::string reason(UPDATE_FAULT_TEXT_LEN + 40, 'r');
    const struct {
        const char* pszName;
        std::string context;
    } cases[] = {
        {"short context", "row"},
        {"context filling the record", std::string(UPDATE_FAULT_TEXT_LEN - 2, 'c')},
        {"context longer than the record", std::string(UPDATE_FAULT_TEXT_LEN + 10, 'c')},
    };
    for (const auto& c : cases) {
        UPDATE_FAULT_S stFault;
        stFault.Set(-1, "%s", reason.c_str());
        EXPECT_EQ(std::string(stFault.Text()), reason.substr(0, UPDATE_FAULT_TEXT_LEN - 1)) << c.pszName;
        stFault.AddContext("%s", c.context.c_str());
        const std::string want = (c.context + ": " + reason).substr(0, UPDATE_FAULT_TEXT_LEN - 1);
        EXPECT_EQ(std::string(stFault.Text()), want) << c.pszName;
        EXPECT_EQ(stFault.lCode, -1) << c.pszName;
    }
}

// The direct update's plan refusal reaches the log with the device it was
// checking in front of the reason, as one line.
TEST(Fault, PlanRefusalReachesTheLogWithItsDevice) {
    testsupport::UseBoard(0);
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    const std::string dev = dir / "mtd-none";
    FLASH_WRITE_PLAN_S stWrite;
    EXPECT_EQ(UPDATE_PlanDirect(dev.c_str(), "/tmp/program.img", 4096, &stWrite), -1);
    EXPECT_EQ(log.Count("write plan check failed, " + dev + ": " + dev + " does not answer as a flash partition\n"),
              1u)
        << log.Text();
}

// The plan's other refusals take the same road: what was being checked in
// front of what failed, in the one line of a plan refusal.
TEST(Fault, PlanProgramAndPackageRefusalsNameWhatWasChecked) {
    testsupport::UseBoard(0);
    testsupport::TempDir dir;
    const std::string program = dir / "no-such-eraser";
    const std::string package = dir / "Program.bin";
    {
        testsupport::ScratchLog log(dir);
        std::unique_ptr<UPDATE_WRITE_PLAN_S> pstPlan(new UPDATE_WRITE_PLAN_S());
        UPDATE_PLAN_ROW_S& stRow = pstPlan->astRow[UPDATE_ROW_UIMAGE];
        stRow.bRuns = 1;
        text::Copy(stRow.stWrite.szEraseCmd, (program + " /dev/mtd4").c_str());
        EXPECT_EQ(UPDATE_CheckPlanPrograms(*pstPlan), -1);
        EXPECT_EQ(log.Count(std::string("write plan check failed, ") + g_astPlanRows[UPDATE_ROW_UIMAGE].pszName +
                            ": " + program + " is missing or not executable\n"),
                  1u)
            << log.Text();
    }
    {
        testsupport::ScratchLog log(dir);
        UPDATE_JOB_S stJob{};
        stJob.ulUpdateType = UPDATE_TYPE_UIMAGE;
        stJob.pszFileName = "All.bin";
        stJob.pszBinFile = package.c_str();
        std::unique_ptr<UPDATE_WRITE_PLAN_S> pstPlan(new UPDATE_WRITE_PLAN_S());
        EXPECT_EQ(UPDATE_PlanPass(&stJob, package.c_str(), UPDATE_PLAN_VERIFY, pstPlan.get()), -1);
        EXPECT_EQ(log.Count("write plan check failed, package: " + package + " cannot be read\n"), 1u) << log.Text();
    }
}

}  // namespace
