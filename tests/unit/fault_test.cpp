#include "common/fault.h"

#include <gtest/gtest.h>

#include <string>

#include "apply/write_plan.h"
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

}  // namespace
