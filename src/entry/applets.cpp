#include "entry/applets.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "apply/device_profile.h"
#include "bootenv/recovery.h"
#include "common/fixed_text.h"
#include "common/fresh_file.h"
#include "common/self_exe.h"
#include "common/unique_fd.h"
#include "entry/handover.h"
#include "foundation/instance.h"
#include "foundation/log.h"
#include "foundation/run_context.h"
#include "entry/para.h"
#include "entry/run.h"
#include "foundation/runctl.h"
#include "foundation/shell.h"
#include "fetch/progress.h"
#include "flash/applets.h"
#include "board/layout.h"
#include "package/version_source.h"

#undef UPDATE_LOG_MODULE
#define UPDATE_LOG_MODULE "update_comm"

extern char** environ;

namespace {

const UPDATE_APPLET_S g_astApplets[] = {
    {"update", UPDATE_Main},
    {"flashcp", APPLET_FlashcpMain},
    {"flash_eraseall", APPLET_FlashEraseallMain},
};

bool HasWord(int iArgc, char** ppszArgv, const char* pszWord) {
    for (int i = 1; i < iArgc; ++i) {
        if (std::strcmp(ppszArgv[i], pszWord) == 0) return true;
    }
    return false;
}

int RefuseSecondRun() {
    std::puts("Update is running, please wait.");
    std::fflush(stdout);
    return -1;
}

// Without the lock nothing tells this run from another: it does not start.
int RefuseWithoutLock() {
    std::printf("Update lock %s cannot be taken: %s. Update refused.\n", UPDATE_RUN_LOCK_PATH,
                UPDATE_RunLockError());
    std::fflush(stdout);
    return -1;
}

// -1 (after its message) unless the lock is this run's and the run has its
// private working directory (made, or handed on by the run that started
// this tool). Nothing has been stopped or written yet: no reboot.
int TakeLockOrRefuse(UPDATE_RUN_LOCK_E* peLock) {
    *peLock = UPDATE_TakeRunLock();
    if (*peLock == UPDATE_RUN_LOCK_BUSY) return RefuseSecondRun();
    if (*peLock == UPDATE_RUN_LOCK_UNLOCKED) return RefuseWithoutLock();
    if (UPDATE_EnterWorkDir(*peLock == UPDATE_RUN_LOCK_MEMBER) != 0) {
        std::printf("Update working directory %s cannot be made: %s. Update refused.\n", UPDATE_WORK_DIR_TEMPLATE,
                    std::strerror(errno));
        std::fflush(stdout);
        return -1;
    }
    return 0;
}

// The applet a command name other than "update" names by its last path
// element, else null. The applet's first word becomes that name, as when it
// is reached through "update NAME".
UPDATE_APPLET_ENTRY FindLinkedApplet(int iArgc, char** ppszArgv) {
    if (iArgc < 1 || !ppszArgv[0]) return nullptr;
    char* pszSlash = std::strrchr(ppszArgv[0], '/');
    char* pszBase = pszSlash ? pszSlash + 1 : ppszArgv[0];
    if (std::strcmp(pszBase, "update") == 0) return nullptr;
    UPDATE_APPLET_ENTRY pfnEntry = UPDATE_FindApplet(pszBase);
    if (pfnEntry) ppszArgv[0] = pszBase;
    return pfnEntry;
}

// The packaged tool runs as this run's child: whatever it leaves writing
// is waited for before this process ends.
int RunHandOver(UPDATE_PARA_S* pstPara, const std::vector<std::string>& extraWords) {
    UPDATE_AdoptOrphans();
    int iRet = UPDATE_HandOver(pstPara, extraWords);
    UPDATE_WaitRunChildren();
    return iRet;
}

// "-i -json": the device profile, what a package check on this device looks
// at, as one JSON object (fwpack check --from-device reads it).
bool AsksForProfile(int iArgc, char** ppszArgv) {
    return iArgc == 3 && (std::strcmp(ppszArgv[1], "-i") == 0 || std::strcmp(ppszArgv[1], "-innerversion") == 0) &&
           std::strcmp(ppszArgv[2], "-json") == 0;
}

int PrintDeviceProfile() {
    UPDATE_DEVICE_PROFILE_S stProfile;
    {
        // The readers' console messages (a missing version file) go to
        // standard error: standard output carries the document alone.
        std::fflush(stdout);
        UniqueFd saved(dup(STDOUT_FILENO));
        if (saved) (void)dup2(STDERR_FILENO, STDOUT_FILENO);
        UPDATE_ReadDeviceProfile(&stProfile);
        std::fflush(stdout);
        if (saved) (void)dup2(saved.get(), STDOUT_FILENO);
    }
    std::fputs(UPDATE_ProfileToJson(stProfile).c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

UPDATE_APPLET_ENTRY UPDATE_FindApplet(const char* pszName) {
    for (const auto& applet : g_astApplets) {
        if (std::strcmp(applet.pszName, pszName) == 0) return applet.pfnEntry;
    }
    return nullptr;
}

void UPDATE_ShowVersion(int iMode) {
    char szPub[UPDATE_VERSION_LEN] = "Unknown";
    char szInner[UPDATE_VERSION_LEN] = "Unknown";
    char szUboot[UPDATE_VERSION_LEN] = "Unknown";
    char szBoard[UPDATE_VERSION_LEN] = "Unknown";
    char szDate[UPDATE_BUILD_DATE_LEN] = {};
    char szTime[UPDATE_BUILD_TIME_LEN] = {};
    (void)UPDATE_GetLocalVersion(szPub, szInner, szDate, szTime);
    (void)UPDATE_GetBoardType(szBoard);
    (void)UPDATE_GetUbootRev(szUboot);
    if (iMode == UPDATE_CMD_INNERVERSION) {
        std::printf("Inerversion: %s\n", szInner);
        char szFlag[UPDATE_RECOVERY_VALUE_LEN] = {};
        if (UPDATE_ReadRecoveryFlag(szFlag, sizeof(szFlag)) == UPDATE_ENV_VAR_SET) {
            std::printf("Last update not finished: %s=%s\n", UPDATE_RecoveryVar(), szFlag);
        }
    } else if (iMode == UPDATE_CMD_VERSION) {
        std::printf("Current version: %s\n", szPub);
        std::printf("Inerversion: %s\n", szInner);
        std::printf("Board type: %s\n", szBoard);
        std::printf("Uboot version: %s\n", szUboot);
        std::printf("Build date: %s %s\n", szDate, szTime);
    }
}

int UPDATE_Fix(int /*iValue*/) { return 0; }

int UPDATE_RunInMemory(char** ppszArgv) {
    std::string self;
    if (!ReadSelfExe(self)) {
        UPDATE_LOG("read update link failed, error: %s\n", std::strerror(errno));
        return -1;
    }
    if (self == UPDATE_MEM_COPY_PATH || self == UPDATE_BUSYBOX_PATH) return 0;

    // The copy is written, through descriptors, into a file of this
    // process's own (exclusive, root's alone) and renamed over
    // /tmp/memupdate: whoever runs the old file keeps it, nobody ever
    // executes a half-written copy, and nothing planted at either name is
    // written through or run.
    UniqueFd selfFd(open(UPDATE_SELF_EXE_LINK, O_RDONLY | O_CLOEXEC));
    UniqueFd copy(selfFd ? WriteFreshCopy(selfFd.get(), UPDATE_MEM_COPY_PATH, UPDATE_MEM_COPY_MODE) : -1);
    if (!copy) {
        UPDATE_LOG_FILE("failed to copy %s to %s, %s\n", self.c_str(), UPDATE_MEM_COPY_PATH, std::strerror(errno));
        return -1;
    }
    copy.reset();
    // The copy is this run: it keeps the lock across the exec.
    UPDATE_HandOnRunLock();
    std::vector<char*> env = UPDATE_ToolEnvironment(environ);
    execve(UPDATE_MEM_COPY_PATH, ppszArgv, env.data());
    UPDATE_LOG_FILE("failed to start progress %s \n", UPDATE_MEM_COPY_PATH);
    return -1;
}

namespace {

// -v, -i and -h: printed, nothing run.
int AnswerWithoutUpdate(uint16_t usCmdType) {
    switch (usCmdType) {
        case UPDATE_CMD_INNERVERSION: UPDATE_ShowVersion(UPDATE_CMD_INNERVERSION); break;
        case UPDATE_CMD_VERSION: UPDATE_ShowVersion(UPDATE_CMD_VERSION); break;
        case UPDATE_CMD_HELP: UPDATE_PrintUsage(); break;
        default: break;
    }
    std::fflush(stdout);
    return 0;
}

// The update of a parsed request: the lock, the copy of the tool in memory,
// the log, the remote's check, the run.
int StartUpdate(int iArgc, char** ppszArgv, UPDATE_PARA_S* pstPara) {
    // The lock decides before anything is copied, written or rebooted; the
    // process count still finds a run of a tool that takes no lock. A tool
    // that this run started itself belongs to it and counts as none.
    UPDATE_RUN_LOCK_E eLock;
    if (TakeLockOrRefuse(&eLock) != 0) return -1;

    // Nothing has been stopped or written yet: a copy that fails leaves the
    // device as it is, running.
    if (UPDATE_RunInMemory(ppszArgv) != 0) {
        std::printf("update cannot run from %s, nothing was changed.\n", UPDATE_MEM_COPY_PATH);
        std::fflush(stdout);
        return -1;
    }

    if (eLock != UPDATE_RUN_LOCK_MEMBER && FUNC_CountPid(ppszArgv[0]) > 1) return RefuseSecondRun();

    UPDATE_OpenLog();
    UPDATE_LogPara(iArgc, ppszArgv, pstPara);

    int iRet = UPDATE_CheckRemote(pstPara);
    if (iRet != 0) {
        UPDATE_CloseLog();
        return iRet;
    }
    return UPDATE_RunUpdate(pstPara);
}

}  // namespace

int UPDATE_Main(int iArgc, char** ppszArgv) {
    char(&szExtraArgs)[UPDATE_EXTRA_ARGS_LEN] = UPDATE_Run().szExtraArgs;
    std::memset(szExtraArgs, 0, sizeof(szExtraArgs));
    std::memset(&g_stUpdateState, 0, sizeof(g_stUpdateState));
    std::memset(&g_stDownload, 0, sizeof(g_stDownload));

    if (UPDATE_SelectLayout(&g_pstFlashLayout) != 0) return -1;

    // Started through an installed link named after a flash applet
    // (bin/flashcp -> update): the command name picks the applet.
    UPDATE_APPLET_ENTRY pfnLinked = FindLinkedApplet(iArgc, ppszArgv);
    if (pfnLinked) return pfnLinked(iArgc, ppszArgv);

    if (iArgc <= 1) {
        UPDATE_PrintUsage();
        return -1;
    }
    if (AsksForProfile(iArgc, ppszArgv)) return PrintDeviceProfile();

    if (ppszArgv[1][0] != '-') {
        UPDATE_APPLET_ENTRY pfnEntry = UPDATE_FindApplet(ppszArgv[1]);
        if (pfnEntry) return pfnEntry(iArgc - 1, ppszArgv + 1);
    }

    // The request lives in the run context, which is never destroyed: a
    // detached worker may still read it after this function has returned,
    // until the process ends.
    UPDATE_PARA_S& stPara = UPDATE_Run().stRequest;
    std::memset(&stPara, 0, sizeof(stPara));
    UPDATE_PARA_S* pstPara = &stPara;

    std::vector<std::string> extraWords;
    if (UPDATE_ParseArgs(iArgc, ppszArgv, pstPara, szExtraArgs, &extraWords) == -1) {
        // A tool started by a hand-over or a relaunch ("-loop") that cannot
        // parse its own line would hand over to itself again: refuse instead.
        if (HasWord(iArgc, ppszArgv, "-loop")) {
            UPDATE_PrintUsage();
            return -1;
        }
        // The hand-over fetches, extracts and starts a tool that writes.
        UPDATE_RUN_LOCK_E eLock;
        if (TakeLockOrRefuse(&eLock) != 0) return -1;
        return RunHandOver(pstPara, extraWords);
    }

    if (pstPara->FixFlag == 1) return UPDATE_Fix(pstPara->FixValue);

    if (pstPara->UpdateType == 0) return AnswerWithoutUpdate(pstPara->CmdType);
    return StartUpdate(iArgc, ppszArgv, pstPara);
}
