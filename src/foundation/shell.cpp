#include "foundation/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/fixed_text.h"
#include "common/fresh_file.h"
#include "common/text_sizes.h"
#include "common/shell_quote.h"
#include "common/unique_fd.h"
#include "foundation/instance.h"
#include "foundation/log.h"
#include "foundation/run_context.h"
#include "foundation/status_json.h"
#include "foundation/runctl.h"

extern char** environ;

int g_bAppStopped = 0;

namespace {

int JudgeShellStatus(int iStatus) {
    if (iStatus == 0) return 0;
    if (iStatus > 0 && WIFEXITED(iStatus)) return WEXITSTATUS(iStatus);
    return -1;
}

// Word storage of UPDATE_ExecCmd: 30 words of at most 63 characters and an end mark.
struct ExecWords {
    char aszWord[UPDATE_EXEC_MAX_ARGS + 1][UPDATE_EXEC_ARG_LEN];
    char* apszArgv[UPDATE_EXEC_MAX_ARGS + 1];
};

// Reports the exec error of a vfork child through a close-on-exec pipe, so the
// child does nothing but exec, write and _exit, and the parent does the logging.
int ReadChildExecError(int iFd) {
    int iErr = 0;
    ssize_t n;
    do {
        n = read(iFd, &iErr, sizeof(iErr));
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof(iErr)) ? iErr : 0;
}

// The wait status of "/bin/sh -c LINE", as system() gives it, or -1 when the
// shell could not be started. Unlike system(), the shell's standard input is
// /dev/null: only the boot loader confirmation reads the tool's console.
// A device store (flash_tool, loadtools) runs as a writer: marked as one
// before anyone can look, and in a process group of its own, so that a
// signal to the tool's group does not cut it off.
int RunShell(const char* pszCmd, bool bWriter = false) {
    std::unique_lock<std::mutex> starting = UPDATE_LockChildStart();
    if (!UPDATE_MayStartChild()) {
        UPDATE_LOG_FILE("run stopped, not started: %s\n", pszCmd);
        return -1;
    }
    posix_spawn_file_actions_t stActions;
    if (posix_spawn_file_actions_init(&stActions) != 0) return -1;
    (void)posix_spawn_file_actions_addopen(&stActions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t stAttr;
    if (posix_spawnattr_init(&stAttr) != 0) {
        posix_spawn_file_actions_destroy(&stActions);
        return -1;
    }
    if (bWriter) {
        (void)posix_spawnattr_setflags(&stAttr, POSIX_SPAWN_SETPGROUP);
        (void)posix_spawnattr_setpgroup(&stAttr, 0);
    }
    char szSh[] = "sh";
    char szDashC[] = "-c";
    std::string cmd(pszCmd);
    char* apszArgv[] = {szSh, szDashC, cmd.data(), nullptr};
    pid_t pid = -1;
    int iErr = posix_spawn(&pid, "/bin/sh", &stActions, &stAttr, apszArgv, environ);
    posix_spawnattr_destroy(&stAttr);
    posix_spawn_file_actions_destroy(&stActions);
    if (iErr == 0 && bWriter) UPDATE_MarkChild(pid, UPDATE_MARK_WRITER);
    starting.unlock();
    if (iErr != 0) return -1;
    int iStatus = 0;
    pid_t w;
    do {
        w = waitpid(pid, &iStatus, 0);
    } while (w < 0 && errno == EINTR);
    UPDATE_UnmarkChild(pid);
    return w == pid ? iStatus : -1;
}

const char* BaseName(const char* pszPath) {
    const char* pszSlash = std::strrchr(pszPath, '/');
    return pszSlash ? pszSlash + 1 : pszPath;
}

}  // namespace

int UPDATE_ShellCmd(const char* pszCmd) { return UPDATE_Run().stPlatform.pfnRunShell(pszCmd); }

int UPDATE_SystemRunShell(const char* pszCmd) { return JudgeShellStatus(RunShell(pszCmd)); }

int UPDATE_StoreCmd(const char* pszCmd) { return JudgeShellStatus(RunShell(pszCmd, true)); }

bool UPDATE_ExecCmdFits(const char* pszCmd) {
    std::size_t len = std::strlen(pszCmd);
    if (len >= UPDATE_PATH_LEN) return false;
    unsigned uCount = 0;
    std::size_t pos = 0;
    while (pos < len) {
        std::size_t start = pos + std::strspn(pszCmd + pos, " \t");
        if (start >= len) break;
        std::size_t wordLen = std::strcspn(pszCmd + start, " \t");
        if (uCount >= UPDATE_EXEC_MAX_ARGS || wordLen >= UPDATE_EXEC_ARG_LEN) return false;
        ++uCount;
        pos = start + wordLen;
    }
    return true;
}

int UPDATE_ExecCmd(const char* pszCmd) {
    std::size_t len = std::strlen(pszCmd);
    if (len >= UPDATE_PATH_LEN) {
        UPDATE_LOG("Invalid argument: cmd len %d\n", static_cast<int>(len));
        return -1;
    }
    std::unique_ptr<ExecWords> words(new (std::nothrow) ExecWords{});
    if (!words) return errno ? errno : ENOMEM;

    char szWork[UPDATE_PATH_LEN];
    text::Copy(szWork, pszCmd);
    unsigned uCount = 0;
    char* pszSave = nullptr;
    for (char* w = strtok_r(szWork, " \t", &pszSave); w; w = strtok_r(nullptr, " \t", &pszSave)) {
        std::size_t wordLen = std::strlen(w);
        if (uCount >= UPDATE_EXEC_MAX_ARGS || wordLen >= UPDATE_EXEC_ARG_LEN) {
            UPDATE_LOG("Invalid argument: arg num %d arg len %d\n", static_cast<int>(uCount),
                       static_cast<int>(wordLen));
            return -1;
        }
        text::Copy(words->aszWord[uCount], w);
        words->apszArgv[uCount] = words->aszWord[uCount];
        ++uCount;
    }
    words->apszArgv[uCount] = nullptr;
    if (uCount == 0) {
        UPDATE_LOG("Invalid argument: arg num %d arg len %d\n", 0, 0);
        return -1;
    }
    return UPDATE_SpawnWait(words->apszArgv);
}

int UPDATE_SpawnWait(char* const* ppszArgv) { return UPDATE_Run().stPlatform.pfnRunProgram(ppszArgv); }

int UPDATE_SystemRunProgram(char* const* ppszArgv) {
    return UPDATE_SpawnWaitPid(ppszArgv, nullptr, UPDATE_SPAWN_WRITER);
}

namespace {

// The environment of an update tool of this run: the run's lock entry and
// nothing of the bracket but what this run says (pszToolEnv, or nothing).
std::vector<char*> UpdateToolEnvironment(const char* pszToolEnv) {
    std::vector<char*> toolEnv = UPDATE_ToolEnvironment(environ);
    const std::size_t uNameLen = std::strlen(UPDATE_BRACKET_ENV);
    toolEnv.erase(std::remove_if(toolEnv.begin(), toolEnv.end(),
                                 [&](const char* psz) {
                                     return psz && std::strncmp(psz, UPDATE_BRACKET_ENV, uNameLen) == 0 &&
                                            psz[uNameLen] == '=';
                                 }),
                  toolEnv.end());
    if (pszToolEnv) toolEnv.insert(toolEnv.end() - 1, const_cast<char*>(pszToolEnv));
    return toolEnv;
}

// Waits until the child exits: its exit code, or -1 when it was killed or
// cannot be waited for. Stops and continues are logged and waited past.
int WaitForExit(pid_t pid) {
    for (;;) {
        int iStatus = 0;
        pid_t w = waitpid(pid, &iStatus, WUNTRACED | WCONTINUED);
        if (w < 0 && errno == EINTR) continue;
        if (w != pid) {
            UPDATE_LOG("Failed to waitpid %s\n", std::strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(iStatus)) {
            UPDATE_LOG("%d killed by signal %d\n", static_cast<int>(pid), WTERMSIG(iStatus));
            return -1;
        }
        if (WIFSTOPPED(iStatus)) {
            UPDATE_LOG("%d stopped by signal %d\n", static_cast<int>(pid), WSTOPSIG(iStatus));
        } else if (WIFCONTINUED(iStatus)) {
            UPDATE_LOG("%d continued by signal\n", static_cast<int>(pid));
        } else if (WIFEXITED(iStatus)) {
            return WEXITSTATUS(iStatus);
        }
    }
}

}  // namespace

int UPDATE_SpawnWaitPid(char* const* ppszArgv, std::atomic<pid_t>* pPid, UPDATE_SPAWN_E eKind,
                        const char* pszToolEnv) {
    std::unique_lock<std::mutex> starting = UPDATE_LockChildStart();
    if (!UPDATE_MayStartChild()) {
        UPDATE_LOG_FILE("run stopped, not started: %s\n", ppszArgv[0]);
        return -1;
    }
    const bool bTool = eKind == UPDATE_SPAWN_TOOL;
    // Made before vfork, since the child may only exec.
    std::vector<char*> toolEnv;
    if (bTool) toolEnv = UpdateToolEnvironment(pszToolEnv);
    const int iNullFd = bTool ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    UniqueFd nullFd(iNullFd);
    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        UPDATE_LOG("Failed to vfork %s\n", std::strerror(errno));
        return -1;
    }
    UniqueFd readEnd(aiPipe[0]);
    UniqueFd writeEnd(aiPipe[1]);

    pid_t pid = vfork();
    if (pid < 0) {
        UPDATE_LOG("Failed to vfork %s\n", std::strerror(errno));
        return pid;
    }
    if (pid == 0) {
        // A console's Ctrl-C or hang-up is the tool's to handle: a flash
        // writer is never cut off by it. (The vfork child has its own
        // signal dispositions and descriptors.)
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        if (iNullFd >= 0) dup2(iNullFd, STDIN_FILENO);
        // A flash writer runs in a process group of its own: a signal to the
        // tool's group (a time-out, a service manager) does not reach it.
        // The relaunched tool stays in the tool's group, where the console's
        // foreground is, and handles such a signal itself.
        if (bTool) {
            UPDATE_HandOnRunLock();
        } else {
            (void)setpgid(0, 0);
        }
        execve(ppszArgv[0], ppszArgv, bTool ? toolEnv.data() : environ);
        int iErr = errno;
        ssize_t ignored = write(aiPipe[1], &iErr, sizeof(iErr));
        (void)ignored;
        _exit(1);
    }
    UPDATE_MarkChild(pid, bTool ? UPDATE_MARK_TOOL : UPDATE_MARK_WRITER);
    starting.unlock();
    writeEnd.reset();
    if (pPid) pPid->store(pid);
    struct ClearPid {
        std::atomic<pid_t>* p;
        pid_t pid;
        ~ClearPid() {
            UPDATE_UnmarkChild(pid);
            if (p) p->store(0);
        }
    } clearPid{pPid, pid};
    int iExecErr = ReadChildExecError(readEnd.get());
    if (iExecErr != 0) UPDATE_LOG("Failed to exe cmd %s\n", std::strerror(iExecErr));

    return WaitForExit(pid);
}

void UPDATE_StopApp() {
    UPDATE_StatusPhase(UPDATE_PHASE_STOPPING);
    g_bAppStopped = 1;
    (void)RunShell("killall daemon core");
    UPDATE_Run().stPlatform.pfnSleepMs(1000);
}

void UPDATE_ClearPackage() {
    (void)UPDATE_ShellCmd(UPDATE_RemoveCmd({UPDATE_PACKAGE_TMP_PATH, UPDATE_PS_RESULT_PATH}).c_str());
}

void UPDATE_ClearTmpFiles() {
    UPDATE_ClearPackage();
    (void)UPDATE_ShellCmd(UPDATE_RemoveCmd({UPDATE_RATE_FILE}).c_str());
}

int FUNC_CountPid(const char* pszName) {
    if (!pszName) return -1;
    char szCmd[256];
    // pidof knows processes by their name only: "/usr/bin/update" would
    // never match the running "update".
    if (!text::Format(szCmd, sizeof(szCmd), "pidof %s > %s", ShellQuote(BaseName(pszName)).c_str(),
                      UPDATE_PS_RESULT_PATH)) {
        UPDATE_LOG_FILE("FUNC_CountPid(),name too long\n");
        return -1;
    }
    // The shell writes into a file the tool just made (root's alone, in the
    // sticky /tmp), never through whatever was planted at that name.
    {
        UniqueFd result(CreateFreshFile(UPDATE_PS_RESULT_PATH, O_WRONLY, 0600));
        if (!result) {
            UPDATE_LOG_FILE("FUNC_CountPid(),cannot create %s\n", UPDATE_PS_RESULT_PATH);
            return -1;
        }
    }
    (void)RunShell(szCmd);

    char szLine[500] = {};
    {
        UniquePipe pipe(popen((std::string("cat ") + UPDATE_PS_RESULT_PATH).c_str(), "r"));
        if (!pipe) {
            UPDATE_LOG_FILE("FUNC_CountPid(),open pipeline err");
            return -1;
        }
        if (!std::fgets(szLine, sizeof(szLine), pipe.get())) {
            UPDATE_LOG_FILE("fgets psResult file failed");
            return -1;
        }
    }
    int iCount = szLine[0] != '\0' ? 1 : 0;
    for (const char* p = szLine; *p; ++p) {
        if (*p == ' ') ++iCount;
    }
    UPDATE_LOG_FILE("Runing %s count is: %d\n", pszName, iCount);
    (void)RunShell(UPDATE_RemoveCmd({UPDATE_PS_RESULT_PATH}).c_str());
    return iCount;
}
