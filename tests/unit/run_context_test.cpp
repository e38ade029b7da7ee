// The run context: the platform the runners go through, and one reset that
// puts every record back as a new process has it.
#include "foundation/run_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/shell.h"
#include "run_scope.h"

namespace {

// The hooks are plain function pointers with no context argument, so what they saw has to be kept
// in a global; a test clears it before installing them.
std::vector<std::string> g_ran;

int RecordShell(const char* pszCmd) {
    g_ran.push_back(std::string("sh: ") + pszCmd);
    // The recorders run nothing and return different values, 3 and 5, so a test can tell that a
    // runner handed back its own hook's result.
    return 3;
}
int RecordProgram(char* const* ppszArgv) {
    g_ran.push_back(testsupport::JoinWords(ppszArgv));
    return 5;
}

}  // namespace

TEST(RunContext, TheRunnersGoThroughThePlatform) {
    testsupport::RunScope run;
    g_ran.clear();
    run.Platform().pfnRunShell = RecordShell;
    run.Platform().pfnRunProgram = RecordProgram;
    EXPECT_EQ(UPDATE_ShellCmd("touch /nonexistent-dir/x"), 3);
    // Two blanks and a tab separate words here, while the expected text has single blanks: the
    // command reaches the hook already split into words, which are joined again for the record.
    EXPECT_EQ(UPDATE_ExecCmd("/usr/sbin/nandwrite -p /dev/mtd5  -m\t/tmp/Program.bin"), 5);
    EXPECT_EQ(g_ran, (std::vector<std::string>{"sh: touch /nonexistent-dir/x",
                                                "/usr/sbin/nandwrite -p /dev/mtd5 -m /tmp/Program.bin"}));
}

TEST(RunContext, OneResetPutsEveryRecordBack) {
    // The fields below get values unlike their defaults, spread over the sub-records, so a part
    // the reset left out would fail its check. The reference is taken before the reset and must
    // still name the live record afterwards.
    UPDATE_RUN_S& stRun = UPDATE_Run();
    stRun.stPlatform.pfnRunShell = RecordShell;
    stRun.stWatch.ulStallPolls = 3;
    stRun.stBracket.bOpen = true;
    stRun.stLock.bMember = true;
    stRun.stControl.iStopReason = 15;
    stRun.stTool.bLaunched = true;
    stRun.stVersions.szDevInner[0] = 'x';
    stRun.stStatus.path = "/elsewhere";
    stRun.pszAppletSource = "/tmp/other";
    stRun.ePassMode = UPDATE_PassMode::kRead;

    UPDATE_ResetRun();
    const UPDATE_PLATFORM_S stSystem = UPDATE_SystemPlatform();
    EXPECT_EQ(stRun.stPlatform.pfnRunShell, stSystem.pfnRunShell);
    EXPECT_EQ(stRun.stPlatform.pfnRunShell, &UPDATE_SystemRunShell);
    EXPECT_EQ(stRun.stPlatform.pfnRunProgram, &UPDATE_SystemRunProgram);
    EXPECT_EQ(stRun.stPlatform.pfnOpenMtd, nullptr);
    EXPECT_EQ(stRun.stWatch.ulStallPolls, 600u);
    EXPECT_EQ(stRun.stWatch.ulWriterPolls, 3600u);
    EXPECT_FALSE(stRun.stBracket.bOpen);
    EXPECT_FALSE(stRun.stLock.bMember);
    // Unlocked has to be -1, because 0 is a valid descriptor, usually standard input.
    EXPECT_EQ(stRun.stLock.iFd, -1);
    EXPECT_EQ(stRun.stControl.iStopReason.load(), UPDATE_STOP_NONE);
    EXPECT_FALSE(stRun.stTool.bLaunched);
    EXPECT_STREQ(stRun.stVersions.szDevInner, "");
    EXPECT_EQ(stRun.stStatus.path, UPDATE_BUILD_STATUS_JSON_FILE);
    EXPECT_STREQ(stRun.pszAppletSource, "/proc/self/exe");
    EXPECT_EQ(stRun.ePassMode.load(), UPDATE_PassMode::kMeasure);
    EXPECT_EQ(&UPDATE_Run(), &stRun) << "the same record, never another";
}

// The system's sleep sleeps at least as long as asked, on its own clock.
TEST(RunContext, TheSystemsSleepIsSeenOnItsClock) {
    const UPDATE_PLATFORM_S stSystem = UPDATE_SystemPlatform();
    const uint64_t ullStart = stSystem.pfnMonotonicMs();
    stSystem.pfnSleepMs(20);
    EXPECT_GE(stSystem.pfnMonotonicMs() - ullStart, 19u);  // the clock's millisecond cut
}
