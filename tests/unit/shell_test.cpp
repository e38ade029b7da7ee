#include "foundation/shell.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "foundation/runctl.h"
#include "test_support.h"

using testsupport::StdinFeed;
using testsupport::TempDir;

TEST(ShellCmd, ExitCodesAndSignals) {
    EXPECT_EQ(UPDATE_ShellCmd("true"), 0);
    EXPECT_EQ(UPDATE_ShellCmd("exit 3"), 3);
    EXPECT_EQ(UPDATE_ShellCmd("exit 255"), 255);
    EXPECT_EQ(UPDATE_ShellCmd("kill -KILL $$"), -1);
    EXPECT_EQ(UPDATE_ShellCmd("no-such-command-anywhere 2>/dev/null"), 127);
}

TEST(ExecCmd, LimitsAreRefusedWithTheirMessage) {
    std::string many = "/bin/true";
    for (int i = 0; i < 30; ++i) many += " w";
    const struct {
        std::string cmd;
        std::string message;
    } cases[] = {
        {std::string(512, 'x'), "Invalid argument: cmd len 512\n"},
        {many, "Invalid argument: arg num 30 arg len 1\n"},
        {"/bin/echo a " + std::string(64, 'z'), "Invalid argument: arg num 2 arg len 64\n"},
        // 511 characters pass the length check; the one long word is refused.
        {std::string(511, 'y'), "Invalid argument: arg num 0 arg len 511\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        int r = UPDATE_ExecCmd(c.cmd.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(r, -1);
    }
    // Thirty words of 63 characters are the most that is accepted.
    std::string widest = "/bin/true";
    for (int i = 0; i < 29; ++i) widest += " " + std::string(i < 6 ? 63 : 1, 'w');
    EXPECT_EQ(UPDATE_ExecCmd(widest.c_str()), 0);
}

TEST(ExecCmd, SplitsAtBlanksAndTabsWithoutQuoting) {
    TempDir dir;
    std::string out = dir / "args";
    std::string script = dir / "args.sh";
    testsupport::WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done > " + out + "\n");
    chmod(script.c_str(), 0755);
    EXPECT_EQ(UPDATE_ExecCmd((script + "  a\tb   'c d'  ").c_str()), 0);
    EXPECT_EQ(testsupport::ReadFile(out), "<a><b><'c><d'>");
}

TEST(ExecCmd, ExitCodeAndMissingProgram) {
    TempDir dir;
    std::string script = dir / "exit42.sh";
    testsupport::WriteFile(script, "#!/bin/sh\nexit 42\n");
    chmod(script.c_str(), 0755);
    EXPECT_EQ(UPDATE_ExecCmd(script.c_str()), 42);
    EXPECT_EQ(UPDATE_ExecCmd("/bin/false"), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ExecCmd("/no/such/program arg"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to exe cmd No such file or directory\n");
    // No search of PATH: a bare name is not found.
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_ExecCmd("true"), 1);
    testing::internal::GetCapturedStdout();
}

TEST(SpawnWait, StoppedAndContinuedChildStillGivesItsExitCode) {
    // The child stops itself; a helper it leaves behind continues it once
    // the wait has reported the stop, and the child ends once the wait has
    // reported the continue. Each report is replaced by the next event if
    // that comes before the wait looked (a continue before the stop would
    // even leave the child stopped for good), so each side waits for the
    // line in the log rather than for a fixed time; bounded, so a report
    // that never comes fails the test instead of hanging it.
    TempDir dir;
    testsupport::ScratchLog log(dir);
    const std::string script = "logged() { i=0; until grep -q \"$1\" '" + log.Path() +
                               "' || [ $i -ge 3000 ]; do sleep 0.01; i=$((i + 1)); done; }; "
                               "(logged 'stopped by signal 19'; kill -CONT $$) & "
                               "kill -STOP $$; logged 'continued by signal'; exit 7";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    testing::internal::CaptureStdout();
    int r = UPDATE_SpawnWait(const_cast<char* const*>(argv));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 7);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, std::regex(R"((\d+) stopped by signal 19\n(\d+) continued by signal\n)")))
        << out;
    EXPECT_EQ(m[1], m[2]);
}

TEST(SpawnWait, KilledChildGivesMinusOne) {
    const char* argv[] = {"/bin/sh", "-c", "kill -TERM $$", nullptr};
    testing::internal::CaptureStdout();
    int r = UPDATE_SpawnWait(const_cast<char* const*>(argv));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d+ killed by signal 15\n)"))) << out;
}

namespace {

// Waits (up to 30 s) until n processes have the command name `name` in /proc.
bool ProcessesNamed(const std::string& name, std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
        std::size_t found = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            std::string pid = it->path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (testsupport::ReadFile(it->path() / "comm") == name + "\n") ++found;
        }
        if (found == n) return true;
        usleep(10000);
    }
    return false;
}

// The count goes through the fixed /tmp/psResult: a /tmp of its own keeps
// other counts on the machine (another test run, a tool) out of it.
class CountPid : public testsupport::PrivateTmp, public ::testing::Test {};

}  // namespace

TEST_F(CountPid, CountsProcessesOfOneName) {
    TempDir dir;
    std::string name = "cntpid" + std::to_string(getpid());
    std::string prog = dir / name;
    ASSERT_EQ(UPDATE_ShellCmd(("cp /bin/sleep " + prog).c_str()), 0);
    ASSERT_EQ(UPDATE_ShellCmd(("for i in 1 2 3; do " + prog + " 30 & done").c_str()), 0);
    // The shell has forked the three, but each may still be a shell that has
    // not reached exec: count only once they run under their name.
    ASSERT_TRUE(ProcessesNamed(name, 3)) << "the three copies did not start";
    int n = FUNC_CountPid(name.c_str());
    // Started by its full path, as init scripts do: the directory is not
    // part of the name a process is known by.
    int nByPath = FUNC_CountPid(prog.c_str());
    int rc = UPDATE_ShellCmd(("pkill -x " + name).c_str());
    (void)rc;
    EXPECT_EQ(n, 3);
    EXPECT_EQ(nByPath, 3);
    EXPECT_FALSE(testsupport::Exists("/tmp/psResult"));
    EXPECT_EQ(FUNC_CountPid(nullptr), -1);
    // Nothing of that name: pidof prints nothing and the count is refused.
    EXPECT_EQ(FUNC_CountPid("no-process-has-this-name"), -1);
}

TEST_F(CountPid, NameIsOneShellWord) {
    EXPECT_EQ(FUNC_CountPid("x; touch /tmp/update-unit-pwned"), -1);
    EXPECT_FALSE(testsupport::Exists("/tmp/update-unit-pwned"));
}


TEST(ShellCmd, ChildrenNeverReadTheToolsStandardInput) {
    StdinFeed answer("y\n");
    // A prompt of a child (unzip's "replace X?") finds no answer.
    EXPECT_EQ(UPDATE_ShellCmd("read line; [ -z \"$line\" ]"), 0);
    const char* const argv[] = {"/bin/sh", "-c", "read line; [ -z \"$line\" ]", nullptr};
    EXPECT_EQ(UPDATE_SpawnWait(const_cast<char* const*>(argv)), 0);
    // Only a relaunched update tool, which may ask for the boot loader, gets the console.
    const char* const ask[] = {"/bin/sh", "-c", "read line; [ \"$line\" = y ]", nullptr};
    EXPECT_EQ(UPDATE_SpawnWaitPid(const_cast<char* const*>(ask), nullptr, UPDATE_SPAWN_TOOL), 0);
}

// The shell is the leader of its process group when field 5 of its stat
// (the group) is its own process id.
constexpr const char* kOwnGroup = "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ]";

TEST(ShellCmd, WritersAndStoresRunInAProcessGroupOfTheirOwn) {
    const char* const argv[] = {"/bin/sh", "-c", kOwnGroup, nullptr};
    EXPECT_EQ(UPDATE_SpawnWait(const_cast<char* const*>(argv)), 0);
    EXPECT_EQ(UPDATE_StoreCmd(kOwnGroup), 0);
    // Other shell commands and the relaunched tool stay in the tool's group.
    EXPECT_NE(UPDATE_ShellCmd(kOwnGroup), 0);
    EXPECT_NE(UPDATE_SpawnWaitPid(const_cast<char* const*>(argv), nullptr, UPDATE_SPAWN_TOOL), 0);
}

// The run's listing while a child of the given kind waits for its own child:
// whether the two count as writers. The grandchild reads a pipe until this
// side closes it, once the listing is taken.
std::vector<bool> WritersWhileRunning(bool bStore) {
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) return {};
    UniqueFd readEnd(aiPipe[0]);
    UniqueFd writeEnd(aiPipe[1]);
    // Only the read end reaches the shell.
    (void)fcntl(readEnd.get(), F_SETFD, 0);
    const std::string cmd = "cat <&" + std::to_string(readEnd.get()) + " >/dev/null & wait";
    std::thread t([bStore, &cmd] {
        if (bStore) {
            (void)UPDATE_StoreCmd(cmd.c_str());
        } else {
            (void)UPDATE_ShellCmd(cmd.c_str());
        }
    });
    std::vector<UPDATE_CHILD_S> children;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((children = UPDATE_ListRunChildren()).size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    readEnd.reset();
    writeEnd.reset();
    t.join();
    std::vector<bool> out;
    for (const UPDATE_CHILD_S& c : children) out.push_back(c.bWriter);
    return out;
}

TEST(RunChildren, WhatTheToolStartsAsAStoreIsAWriterWithItsChildren) {
    EXPECT_EQ(WritersWhileRunning(true), (std::vector<bool>{true, true}));
    EXPECT_EQ(WritersWhileRunning(false), (std::vector<bool>{false, false}));
}

// 0 when a stop request refuses the steps' children and nothing else.
int StoppedRunChildren() {
    UPDATE_RequestStop(SIGTERM);
    int iMain = UPDATE_ShellCmd("exit 7");  // outside the steps: the outcome still runs commands
    int iStep = 0;
    int iSpawn = 0;
    {
        UPDATE_StepScope steps;
        iStep = UPDATE_ShellCmd("touch /tmp/update-unit-stopped-step");
        const char* const argv[] = {"/bin/true", nullptr};
        iSpawn = UPDATE_SpawnWait(const_cast<char* const*>(argv));
    }
    bool bOk = iMain == 7 && iStep == -1 && iSpawn == -1 && UPDATE_StopReason() == SIGTERM &&
               !testsupport::Exists("/tmp/update-unit-stopped-step");
    return bOk ? 0 : 1;
}

TEST(ShellCmd, StoppedRunStartsNoNewChildInItsSteps) {
    // In a child process of its own: a stop request lasts for the process.
    EXPECT_EXIT(std::_Exit(StoppedRunChildren()), ::testing::ExitedWithCode(0), "");
}
