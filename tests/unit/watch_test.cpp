#include <gtest/gtest.h>

#include "entry/run.h"
#include "foundation/run_context.h"
#include "fetch/progress.h"
#include "run_scope.h"

namespace {

class WatchPoll : public ::testing::Test {
protected:
    testsupport::RunScope m_run;
    const UPDATE_RUN_WATCH_S& m_stLimits = UPDATE_Run().stWatch;

    // Polls n times with the given rate file stamps; returns the idle count.
    static uint32_t Idle(UPDATE_WATCH_S& w, bool bTool, int n, bool bRateChanges, bool bWriter = false) {
        int32_t lResult = 0;
        for (int i = 0; i < n; ++i) {
            UPDATE_RATE_STAMP_S st;
            st.bExists = true;
            st.llMtimeNs = bRateChanges ? i + 1 : 0;
            st.text = "60";
            EXPECT_EQ(UPDATE_WatchPoll(&w, bTool, st, bWriter, &lResult), 0);
        }
        return w.ulIdle;
    }
};

}  // namespace

TEST_F(WatchPoll, EndsOnResultDoneOrFullProgress) {
    UPDATE_WATCH_S w;
    int32_t lResult = 1;
    UPDATE_SetState(0, 100, 0);
    EXPECT_EQ(UPDATE_WatchPoll(&w, false, {}, false, &lResult), 1);
    EXPECT_EQ(lResult, 0);

    UPDATE_SetState(0, 0, 1);
    lResult = 1;
    EXPECT_EQ(UPDATE_WatchPoll(&w, false, {}, false, &lResult), 1);
    EXPECT_EQ(lResult, 0);

    UPDATE_SetState(0, 0, 0);
    UPDATE_SetState(-4, 0, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_WatchPoll(&w, false, {}, false, &lResult), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "err:-4!\n");
    EXPECT_EQ(lResult, -4);
}

TEST_F(WatchPoll, IdleCountsPollsWithoutRise) {
    UPDATE_WATCH_S w;
    UPDATE_SetState(0, 20, 0);
    EXPECT_EQ(Idle(w, false, 1, false), 0u);  // first rise
    EXPECT_EQ(Idle(w, false, 601, false), 601u);
    UPDATE_SetState(0, 21, 0);
    EXPECT_EQ(Idle(w, false, 1, false), 0u);
}

TEST_F(WatchPoll, RelaunchedToolProgressIsNotAStall) {
    UPDATE_WATCH_S w;
    UPDATE_SetState(0, 20, 0);
    Idle(w, true, 1, false);
    // Our own state stays at 20 while the tool rewrites the progress file.
    EXPECT_EQ(Idle(w, true, 900, true), 0u);
    // Once its file stops changing, the polls count again.
    EXPECT_EQ(Idle(w, true, 10, false), 9u);
    // Changes of the file count only while a tool runs.
    UPDATE_WATCH_S w2;
    Idle(w2, false, 1, false);
    EXPECT_EQ(Idle(w2, false, 5, true), 5u);
}

TEST_F(WatchPoll, RunningFlashWriterIsActivityUpToItsLimit) {
    UPDATE_WATCH_S w;
    UPDATE_SetState(0, 60, 0);
    Idle(w, false, 1, false);
    // Ten minutes and more of one slow nandwrite: no stall.
    EXPECT_EQ(Idle(w, false, static_cast<int>(m_stLimits.ulStallPolls) + 50, false, true), 0u);
    EXPECT_FALSE(UPDATE_WatchStalled(w));
    // Between two write attempts the polls count, and the writer's return resets them.
    EXPECT_EQ(Idle(w, false, 2, false), 2u);
    EXPECT_EQ(Idle(w, false, 1, false, true), 0u);
    // A writer that runs past its own limit without progress is stalled too.
    Idle(w, false, static_cast<int>(m_stLimits.ulWriterPolls - m_stLimits.ulStallPolls), false, true);
    EXPECT_TRUE(UPDATE_WatchStalled(w));
    // Progress starts the writer's allowance anew.
    UPDATE_SetState(0, 70, 0);
    Idle(w, false, 1, false, true);
    EXPECT_FALSE(UPDATE_WatchStalled(w));
}

TEST_F(WatchPoll, StallComesWithThePollPastTheLimit) {
    UPDATE_WATCH_S w;
    UPDATE_SetState(0, 20, 0);
    Idle(w, false, 1, false);
    Idle(w, false, static_cast<int>(m_stLimits.ulStallPolls), false);
    EXPECT_FALSE(UPDATE_WatchStalled(w));
    Idle(w, false, 1, false);
    EXPECT_TRUE(UPDATE_WatchStalled(w));
    EXPECT_EQ(m_stLimits.ulStallPolls, 600u);  // the tool's own build: about ten minutes
}
