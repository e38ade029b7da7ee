#include "foundation/work_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fixed_text.h"
#include "common/fresh_file.h"
#include "foundation/run_context.h"

namespace {

constexpr mode_t kWorkDirMode = 0700;

UPDATE_RUN_WORK_DIR_S& WorkDir() { return UPDATE_Run().stWorkDir; }

bool Join(char* pszOut, const char* pszDir, const char* pszName) {
    return text::Format(pszOut, UPDATE_WORK_PATH_LEN, "%s/%s", pszDir, pszName);
}

bool SetPaths(const char* pszDir) {
    UPDATE_WORK_PATHS_S st{};
    bool bOk = text::Format(st.szDir, UPDATE_WORK_PATH_LEN, "%s", pszDir) &&
               Join(st.szPackage, pszDir, "Program.bin") && Join(st.szMemCopy, pszDir, "memupdate") &&
               Join(st.szBusybox, pszDir, "busybox") && Join(st.szPsResult, pszDir, "psResult") &&
               Join(st.szCustomZip, pszDir, "custom.zip") && Join(st.szOemDir, pszDir, "oem") &&
               Join(st.szCfgInfo, pszDir, "cfginfo.txt");
    if (!bOk) return false;
    WorkDir().stPaths = st;
    WorkDir().bPathsSet = true;
    return true;
}

// Only in the owning process itself: a child that exits through exit()
// leaves the run's directory alone.
void RemoveAtExit() {
    const UPDATE_RUN_WORK_DIR_S& st = WorkDir();
    if (st.bOwner && st.ownerPid == ::getpid() && st.stPaths.szDir[0] != '\0') (void)RemoveFreshName(st.stPaths.szDir);
}

// A directory this process may take over: made by the run (the template's
// place), not a link, the effective user's, nobody else's to enter.
bool IsRunDirectory(const char* pszDir) {
    std::size_t prefix = std::strlen(UPDATE_WORK_DIR_TEMPLATE) - 6;
    if (std::strncmp(pszDir, UPDATE_WORK_DIR_TEMPLATE, prefix) != 0 || std::strchr(pszDir + prefix, '/')) {
        return false;
    }
    struct stat st {};
    return ::lstat(pszDir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == kWorkDirMode;
}

// The directory handed on by the run that started this process, and
// whether that run is this very process (re-executed).
bool HandedDir(char* pszDir, long* plOwner) {
    const char* pszValue = std::getenv(UPDATE_WORK_DIR_ENV);
    if (!pszValue) return false;
    const char* pszColon = std::strrchr(pszValue, ':');
    if (!pszColon || static_cast<std::size_t>(pszColon - pszValue) >= UPDATE_WORK_PATH_LEN) return false;
    std::memcpy(pszDir, pszValue, static_cast<std::size_t>(pszColon - pszValue));
    pszDir[pszColon - pszValue] = '\0';
    *plOwner = std::strtol(pszColon + 1, nullptr, 10);
    return true;
}

}  // namespace

const UPDATE_WORK_PATHS_S& UPDATE_WorkPaths() {
    if (!WorkDir().bPathsSet) (void)SetPaths("/tmp");
    return WorkDir().stPaths;
}

int UPDATE_EnterWorkDir(bool bRunMember) {
    char szHanded[UPDATE_WORK_PATH_LEN] = {};
    long lHandedOwner = 0;
    bool bHanded = HandedDir(szHanded, &lHandedOwner);
    bool bSameProcess = bHanded && lHandedOwner == static_cast<long>(::getpid());
    // Nobody else's to pass on: the tools of this run get it explicitly.
    (void)::unsetenv(UPDATE_WORK_DIR_ENV);
    long lOwner = static_cast<long>(::getpid());
    if (bHanded && (bRunMember || bSameProcess) && IsRunDirectory(szHanded)) {
        if (!SetPaths(szHanded)) return -1;
        WorkDir().bOwner = bSameProcess;
        lOwner = lHandedOwner;
    } else {
        char szDir[UPDATE_WORK_PATH_LEN];
        text::Copy(szDir, UPDATE_WORK_DIR_TEMPLATE);
        if (!::mkdtemp(szDir)) return -1;
        // mkdtemp makes it 0700 whatever the umask; said again, exactly.
        if (::chmod(szDir, kWorkDirMode) != 0 || !SetPaths(szDir)) {
            int iErr = errno;
            (void)::rmdir(szDir);
            errno = iErr;
            return -1;
        }
        WorkDir().bOwner = true;
    }
    if (WorkDir().bOwner) {
        WorkDir().ownerPid = ::getpid();
        if (!WorkDir().bRemovalRegistered) WorkDir().bRemovalRegistered = std::atexit(RemoveAtExit) == 0;
    }
    UPDATE_RUN_WORK_DIR_S& st = WorkDir();
    text::Format(st.szEnvEntry, sizeof(st.szEnvEntry), "%s=%s:%ld", UPDATE_WORK_DIR_ENV, st.stPaths.szDir, lOwner);
    return 0;
}

const char* UPDATE_WorkDirEnvEntry() {
    const char* pszEntry = WorkDir().szEnvEntry;
    return pszEntry[0] != '\0' ? pszEntry : nullptr;
}

bool UPDATE_OwnsWorkDir() { return WorkDir().bOwner; }
