#pragma once
#include <sys/types.h>

#include <atomic>

// Running other programs: shell one-liners, programs started directly, the
// device application, temporary files.

#include "foundation/work_paths.h"

constexpr unsigned UPDATE_EXEC_MAX_ARGS = 30;
constexpr unsigned UPDATE_EXEC_ARG_LEN = 64;

// Set once the device application has been stopped in this process.
extern int g_bAppStopped;

// Every runner here refuses to start a child once the run has been asked to
// stop (see foundation/runctl.h) and returns -1 then.

// 0, the command's exit code (1 to 255), or -1 (shell not started, or signal).
// Run by the run's platform (foundation/run_context.h).
int UPDATE_ShellCmd(const char* pszCmd);
// Splits the line at blanks and tabs and runs its first word directly.
int UPDATE_ExecCmd(const char* pszCmd);
// Whether UPDATE_ExecCmd would take the line: shorter than 512 characters,
// at most 30 words, none of 64 characters or more. Pure: nothing is run or
// logged.
bool UPDATE_ExecCmdFits(const char* pszCmd);
// A device store through the shell ("flash_tool w FILE", "loadtools FILE
// KIND"): run like UPDATE_ShellCmd, but as a flash writer (see below).
int UPDATE_StoreCmd(const char* pszCmd);

enum UPDATE_SPAWN_E {
    // A flash writer program: marked as a writer while it runs (with all it
    // starts), in a process group of its own, reading /dev/null.
    UPDATE_SPAWN_WRITER = 0,
    // An update tool of this run (relaunch, hand-over): it reads the
    // console, which it may need to ask the operator, and receives the run's
    // lock; it counts as a writer while a writer runs under it.
    UPDATE_SPAWN_TOOL,
};
// Runs ppszArgv[0] with the words as arguments, as a flash writer, and waits
// for it; run by the run's platform.
int UPDATE_SpawnWait(char* const* ppszArgv);
// The system's runners behind the two above: a child process each.
int UPDATE_SystemRunShell(const char* pszCmd);
int UPDATE_SystemRunProgram(char* const* ppszArgv);
// The same, publishing the child's process id in *pPid while it runs (0 again
// once it has been waited for), so that another thread can end it. An
// update tool gets pszToolEnv ("NAME=VALUE", or null) in its environment.
int UPDATE_SpawnWaitPid(char* const* ppszArgv, std::atomic<pid_t>* pPid, UPDATE_SPAWN_E eKind,
                        const char* pszToolEnv = nullptr);
void UPDATE_StopApp();
void UPDATE_ClearPackage();
void UPDATE_ClearTmpFiles();
int FUNC_CountPid(const char* pszName);
