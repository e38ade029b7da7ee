// The built executable's start-up roads that only print. Nothing here reaches
// the update run, so it is safe on any machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "entry/reboot.h"
#include "test_support.h"

using testsupport::RunCapture;
using testsupport::RunResult;
using testsupport::ToolPath;

namespace {

RunResult Tool(const std::string& args) {
    return RunCapture(ToolPath() + " " + args + " 2>&1");
}

// Lines that reach the run lock (the hand-over, an address check) take it in
// a /tmp of the test's own: tests side by side, or a run elsewhere on the
// machine, would otherwise see "Update is running, please wait.".
class Entry : public testsupport::PrivateTmp, public ::testing::Test {};

}  // namespace

TEST_F(Entry, HelpAndNoArguments) {
    auto help = Tool("-h");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("Update v2.01\nupdate software of device.\n\n", 0), 0u);
    EXPECT_NE(help.output.find("        -help     print help\n"), std::string::npos);

    auto none = RunCapture(ToolPath() + " 2>&1");
    EXPECT_EQ(none.status, 255);
    EXPECT_EQ(none.output, help.output);

    EXPECT_EQ(Tool("-help").output, help.output);
    EXPECT_EQ(Tool("update -h").output, help.output);
}

TEST_F(Entry, FixEndsAtOnce) {
    EXPECT_EQ(Tool("-fix 1").status, 0);
    EXPECT_EQ(Tool("-fix 1").output, "");
    EXPECT_EQ(Tool("-tftp 10.0.0.5 all -fix").status, 0);
    // A lone -fix is refused by its bound and ends in the usage text.
    auto lone = Tool("-fix");
    EXPECT_EQ(lone.status, 255);
    EXPECT_EQ(lone.output.rfind("Update v2.01\n", 0), 0u);
}

TEST_F(Entry, RefusedLineTakesTheHandOverPath) {
    auto web = Tool("-web");
    EXPECT_EQ(web.status, 255);
    EXPECT_EQ(web.output, Tool("-h").output);
    auto badAddr = Tool("-tftp 1.2.3 all -newopt");
    EXPECT_EQ(badAddr.status, 255);
    EXPECT_EQ(badAddr.output, "ip address  error(i)\ninvalid remote address: 1.2.3\n");
}

TEST_F(Entry, RelaunchedToolNeverHandsOverAgain) {
    auto r = Tool("-local /nonexistent all -newopt -loop");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, Tool("-h").output);
}

TEST_F(Entry, VersionDisplay) {
    auto v = Tool("-v");
    EXPECT_EQ(v.status, 0);
    for (const char* line : {"Current version: ", "Inerversion: ", "Board type: ", "Uboot version: ", "Build date: "}) {
        EXPECT_NE(v.output.find(line), std::string::npos) << line;
    }
    auto i = Tool("-i");
    EXPECT_EQ(i.status, 0);
    EXPECT_NE(i.output.find("Inerversion: "), std::string::npos);
    EXPECT_EQ(i.output.find("Board type: "), std::string::npos);
}

TEST_F(Entry, AppletDispatchByFirstWord) {
    auto v = Tool("update -v");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.output, Tool("-v").output);
}

// The debug mode's reboot line runs /tmp/reboot only when root may run it:
// a regular file of root's that nobody else can write; a link, another
// user's file or a file others may write is left out of the line.
TEST(DebugRebootLine, PlantedRebootProgramIsNotRun) {
    testsupport::TempDir dir;
    std::string prog = dir / "reboot";
    testsupport::WriteFile(prog, "#!/bin/sh\n");
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    EXPECT_TRUE(UPDATE_IsTrustedProgram(prog.c_str()));
    ASSERT_EQ(chmod(prog.c_str(), 0757), 0);
    EXPECT_FALSE(UPDATE_IsTrustedProgram(prog.c_str()));
    ASSERT_EQ(chmod(prog.c_str(), 0775), 0);
    EXPECT_FALSE(UPDATE_IsTrustedProgram(prog.c_str()));
    ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
    std::string link = dir / "link";
    ASSERT_EQ(symlink(prog.c_str(), link.c_str()), 0);
    EXPECT_FALSE(UPDATE_IsTrustedProgram(link.c_str()));
    if (geteuid() == 0) {
        ASSERT_EQ(chown(prog.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(UPDATE_IsTrustedProgram(prog.c_str()));
    }
    EXPECT_FALSE(UPDATE_IsTrustedProgram((dir / "absent").c_str()));
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    EXPECT_FALSE(UPDATE_IsTrustedProgram((dir / "d").c_str()));
}
