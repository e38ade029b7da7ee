// Ending a relaunched tool that stalls. The launch runs the fixed path
// /tmp/busybox, so a stand-in tool is put there for the test (and whatever
// lay there before is put back).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "apply/relaunch.h"
#include "foundation/runctl.h"
#include "test_support.h"

namespace {

class StandInTool {
public:
    explicit StandInTool(const std::string& script) {
        m_bHadOne = testsupport::Exists(UPDATE_BUSYBOX_PATH);
        if (m_bHadOne) std::rename(UPDATE_BUSYBOX_PATH, kSaved);
        testsupport::WriteFile(UPDATE_BUSYBOX_PATH, script);
        chmod(UPDATE_BUSYBOX_PATH, 0755);
    }
    ~StandInTool() {
        std::remove(UPDATE_BUSYBOX_PATH);
        if (m_bHadOne) std::rename(kSaved, UPDATE_BUSYBOX_PATH);
    }

private:
    static constexpr const char* kSaved = "/tmp/busybox.unit-test-saved";
    bool m_bHadOne = false;
};

// Starts the stand-in tool through the launch and waits until it has
// written the process id of what it started.
std::future<int> Launch(const std::string& pidFile) {
    auto launch = std::async(std::launch::async, [] { return UPDATE_LaunchTool("/tmp/", "all  -w"); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((UPDATE_RunningToolPid() == 0 || testsupport::ReadFile(pidFile).empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        usleep(20000);
    }
    return launch;
}

// The launch runs the fixed /tmp/busybox: a /tmp of the test's own keeps
// that of anything else on the machine (a test run beside this one) apart.
class RelaunchStop : public testsupport::PrivateTmp, public ::testing::Test {};

// Whether the process runs the named program within ten seconds.
bool BecomesProgram(pid_t pid, const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (testsupport::ReadFile("/proc/" + std::to_string(pid) + "/comm") != name + "\n") {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(10000);
    }
    return true;
}

bool Gone(pid_t pid) {
    std::string state = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    return state.empty() || state.find(") Z") != std::string::npos;
}

}  // namespace

TEST_F(RelaunchStop, StalledToolAndWhatItStartedAreEndedAndWaitedFor) {
    testsupport::TempDir dir;
    std::string pidFile = dir / "child.pid";
    // A tool that starts a program of its own and never progresses.
    StandInTool tool("#!/bin/sh\nsleep 300 &\necho $! > " + pidFile + "\nwait\n");
    EXPECT_EQ(UPDATE_RunningToolPid(), 0);

    testing::internal::CaptureStdout();
    auto launch = Launch(pidFile);
    ASSERT_NE(UPDATE_RunningToolPid(), 0);
    pid_t child = std::stoi(testsupport::ReadFile(pidFile));
    ASSERT_EQ(kill(child, 0), 0);
    EXPECT_FALSE(UPDATE_FlashWriterRunning());

    UPDATE_EndRunChildren();
    // Nothing of the run is left, so the launch returns at once.
    ASSERT_EQ(launch.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(launch.get(), -1);  // ended by a signal
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("killed by signal 15"), std::string::npos) << out;
    EXPECT_NE(out.find("Launch update cmd (chmod +x /tmp/busybox; /tmp/busybox update -local '/tmp/' 'all' '-w' "
                       "-loop) failed"),
              std::string::npos)
        << out;
    EXPECT_EQ(UPDATE_RunningToolPid(), 0);
    EXPECT_TRUE(Gone(child));
    EXPECT_TRUE(UPDATE_ListRunChildren().empty());
}

TEST_F(RelaunchStop, FlashWriterOfAStoppedToolIsLeftToFinish) {
    UPDATE_AdoptOrphans();
    // User-mode QEMU refuses PR_SET_CHILD_SUBREAPER (EINVAL): there the
    // orphaned writer goes to PID 1 and nothing in this process can wait for it.
    int iSubreaper = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &iSubreaper, 0, 0, 0) != 0 || iSubreaper == 0) {
        GTEST_SKIP() << "this process cannot become a child subreaper here";
    }
    testsupport::TempDir dir;
    std::string pidFile = dir / "writer.pid";
    std::string doneFile = dir / "written";
    // A writer slower than the stop, started by the tool; when the tool is
    // ended it is orphaned and comes to this process. It runs on until then
    // (its parent changes; up to 30 s), and one second more, however long
    // the test takes to get to the stop.
    std::string writer = dir / "nandwrite";
    testsupport::WriteFile(writer,
                           "#!/bin/sh\ni=0\n"
                           "while [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = $PPID ] && [ $i -lt 3000 ]; do\n"
                           "  sleep 0.01; i=$((i + 1))\ndone\nsleep 1\necho whole > " + doneFile + "\n");
    chmod(writer.c_str(), 0755);
    StandInTool tool("#!/bin/sh\n" + writer + " -p /dev/mtd5 &\necho $! > " + pidFile + "\nwait\n");

    testing::internal::CaptureStdout();
    auto launch = Launch(pidFile);
    ASSERT_NE(UPDATE_RunningToolPid(), 0);
    pid_t writerPid = std::stoi(testsupport::ReadFile(pidFile));
    // The shell writes the writer's process id right after its fork; on a
    // busy machine the child may not have become the writer yet.
    ASSERT_TRUE(BecomesProgram(writerPid, "nandwrite"));
    EXPECT_TRUE(UPDATE_FlashWriterRunning());
    bool bToolHoldsWriter = false;
    for (const auto& c : UPDATE_ListRunChildren()) {
        if (c.iPid == writerPid) {
            EXPECT_TRUE(c.bWriter);
        }
        // The tool writes while its writer does: it is never killed then.
        if (c.iPid == UPDATE_RunningToolPid()) bToolHoldsWriter = c.bTool && c.bWriter && c.bHoldsWriter;
    }
    EXPECT_TRUE(bToolHoldsWriter);

    auto start = std::chrono::steady_clock::now();
    UPDATE_EndRunChildren();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // The writer ran to its end: it was waited for, never signalled.
    EXPECT_EQ(testsupport::ReadFile(doneFile), "whole\n");
    EXPECT_TRUE(Gone(writerPid));
    ASSERT_EQ(launch.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    (void)launch.get();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("flash writer " + std::to_string(writerPid) + " still running, waiting for it to end\n"),
              std::string::npos)
        << out;
}

TEST(FlashWriters, KnownByProgramOrAppletName) {
    struct Case {
        std::vector<std::string> argv;
        bool bWriter;
    };
    const Case cases[] = {
        {{"/usr/sbin/nandwrite", "-p", "/dev/mtd5"}, true},
        {{"/usr/sbin/nandwrite_mboot", "-g", "0"}, true},
        {{"/usr/sbin/ubiupdatevol", "/dev/ubi0_0"}, true},
        {{"/tmp/busybox", "flashcp", "-g", "0"}, true},
        {{"/tmp/busybox", "flash_eraseall", "/dev/mtd4"}, true},
        {{"/bin/sh", "/usr/sbin/nandwrite", "-p"}, true},  // a script of that name
        {{"flashcp"}, true},
        {{"/tmp/busybox", "update", "-local", "/tmp/"}, false},
        {{"sh", "-c", "unzip /tmp/custom.zip"}, false},
        {{"/usr/bin/nandwriter"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UPDATE_IsFlashWriter(c.argv), c.bWriter) << (c.argv.empty() ? "" : c.argv[0]);
    }
}
