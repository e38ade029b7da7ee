// The watch loop wakes when the worker ends, not at its next one-second
// poll. The waits below are far longer than the test may take: a wake that
// does not come makes the test run into its time limit and fail, and no
// test sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "entry/run.h"
#include "entry/worker.h"
#include "fetch/progress.h"
#include "run_scope.h"

namespace {

constexpr int kLongerThanAnyTest = 10 * 60 * 1000;

class WorkerEnd : public ::testing::Test {
protected:
    testsupport::RunScope m_run;
};

}  // namespace

TEST_F(WorkerEnd, AWaitEndsWhenTheWorkerEnds) {
    auto pWorker = std::make_unique<UPDATE_WorkerScope>();
    EXPECT_TRUE(UPDATE_WorkerRunning());
    EXPECT_FALSE(UPDATE_AwaitWorkerEnd(0)) << "a running worker is not waited for past the timeout";
    std::atomic<bool> bWaiting{false};
    auto waited = std::async(std::launch::async, [&] {
        bWaiting.store(true);
        return UPDATE_AwaitWorkerEnd(kLongerThanAnyTest);
    });
    while (!bWaiting.load()) std::this_thread::yield();
    pWorker.reset();  // the worker ends, whether the wait has begun or not
    EXPECT_TRUE(waited.get());
    EXPECT_FALSE(UPDATE_WorkerRunning());
    EXPECT_TRUE(UPDATE_AwaitWorkerEnd(kLongerThanAnyTest)) << "an ended worker is not waited for";
}

// A worker that starts after an earlier one ended is waited for afresh.
TEST_F(WorkerEnd, ANewWorkerIsWaitedForAfresh) {
    { UPDATE_WorkerScope first; }
    UPDATE_WorkerScope second;
    EXPECT_FALSE(UPDATE_AwaitWorkerEnd(0));
}

// The watch ends with the worker's result as soon as it ends: a watch that
// only polled would still end, but after its poll; with a worker that ends
// after the watch began waiting, the result shows at once.
TEST_F(WorkerEnd, TheWatchEndsWithTheWorkersResult) {
    const struct {
        const char* name;
        int32_t lResult;
        uint32_t ulDone;
    } cases[] = {{"success", 0, 1}, {"failure", -4, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ResetRunState();
        auto pWorker = std::make_unique<UPDATE_WorkerScope>();
        testing::internal::CaptureStdout();
        auto watched = std::async(std::launch::async, [] { return UPDATE_Watch(); });
        UPDATE_SetState(c.lResult, 0, c.ulDone);
        pWorker.reset();
        EXPECT_EQ(watched.get(), c.lResult);
        (void)testing::internal::GetCapturedStdout();
    }
}
