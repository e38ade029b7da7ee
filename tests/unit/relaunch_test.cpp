// Ending a relaunched tool that stalls. The launch runs the fixed path
// /tmp/busybox, so a stand-in tool is put there for the test (and whatever
// lay there before is put back).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "apply/relaunch.h"
#include "test_support.h"

namespace {

class StandInTool {
public:
    explicit StandInTool(const std::string& script) {
        m_bHadOne = testsupport::Exists(UPDATE_EXTRACTED_TOOL);
        if (m_bHadOne) std::rename(UPDATE_EXTRACTED_TOOL, kSaved);
        testsupport::WriteFile(UPDATE_EXTRACTED_TOOL, script);
        chmod(UPDATE_EXTRACTED_TOOL, 0755);
    }
    ~StandInTool() {
        std::remove(UPDATE_EXTRACTED_TOOL);
        if (m_bHadOne) std::rename(kSaved, UPDATE_EXTRACTED_TOOL);
    }

private:
    static constexpr const char* kSaved = "/tmp/busybox.unit-test-saved";
    bool m_bHadOne = false;
};

}  // namespace

TEST(RelaunchStop, StalledToolAndWhatItStartedAreEndedAndWaitedFor) {
    testsupport::TempDir dir;
    std::string pidFile = dir / "child.pid";
    // A tool that starts a flash program of its own and never progresses.
    StandInTool tool("#!/bin/sh\nsleep 300 &\necho $! > " + pidFile + "\nwait\n");
    EXPECT_EQ(UPDATE_RunningToolPid(), 0);

    testing::internal::CaptureStdout();
    auto launch = std::async(std::launch::async, [] { return UPDATE_LaunchTool("/tmp/", "all  -w"); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((UPDATE_RunningToolPid() == 0 || !testsupport::Exists(pidFile)) &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(20000);
    }
    ASSERT_NE(UPDATE_RunningToolPid(), 0);
    pid_t child = std::stoi(testsupport::ReadFile(pidFile));
    ASSERT_EQ(kill(child, 0), 0);

    EXPECT_EQ(UPDATE_StopRunningTool(), 0);
    // The launch has returned by the time the stop does.
    ASSERT_EQ(launch.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(launch.get(), -1);  // ended by a signal
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("killed by signal 15"), std::string::npos) << out;
    EXPECT_NE(out.find("Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' 'all' '-w' "
                       "-loop) failed"),
              std::string::npos)
        << out;
    EXPECT_EQ(UPDATE_RunningToolPid(), 0);
    // What the tool started was ended too (reaped by init, or gone).
    usleep(100000);
    std::string state = testsupport::ReadFile("/proc/" + std::to_string(child) + "/stat");
    EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
    EXPECT_EQ(UPDATE_StopRunningTool(), 0);  // nothing runs any more
}
