#include "foundation/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "foundation/run_context.h"

namespace {

UPDATE_RUN_LOCK_S& Lock() { return UPDATE_Run().stLock; }

bool SameFile(int iFd, const char* pszPath) {
    struct stat stFd {};
    struct stat stPath {};
    return fstat(iFd, &stFd) == 0 && lstat(pszPath, &stPath) == 0 && stFd.st_dev == stPath.st_dev &&
           stFd.st_ino == stPath.st_ino;
}

// The lock's directory must be one that only its owner can change: a
// directory (not a link) of root's or of this user's, with no write for
// group or others. A missing /run is made.
bool LockDirUsable() {
    struct stat st {};
    if (lstat(UPDATE_RUN_LOCK_DIR, &st) != 0) {
        if (errno != ENOENT || (mkdir(UPDATE_RUN_LOCK_DIR, 0755) != 0 && errno != EEXIST)) return false;
        if (lstat(UPDATE_RUN_LOCK_DIR, &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Opens the lock file without following a link and without blocking on
// whatever stands there; only a regular file of this user with no write for
// group or others is the lock.
int OpenLockFile() {
    UniqueFd fd(open(UPDATE_RUN_LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        errno = S_ISREG(st.st_mode) ? EPERM : EINVAL;
        return -1;
    }
    return fd.release();
}

void SetCloseOnExec(int iFd) {
    int iFlags = fcntl(iFd, F_GETFD);
    if (iFlags >= 0) (void)fcntl(iFd, F_SETFD, iFlags | FD_CLOEXEC);
}

// The inherited descriptor named by the environment, when it is the lock
// file's and its open file already holds the lock (flock then succeeds at once).
bool InheritedLock(int* piFd, long* plOwner) {
    const char* pszValue = std::getenv(UPDATE_RUN_LOCK_ENV);
    int iFd = -1;
    long lOwner = 0;
    if (!pszValue || std::sscanf(pszValue, "%d:%ld", &iFd, &lOwner) != 2 || iFd < 0) return false;
    if (!SameFile(iFd, UPDATE_RUN_LOCK_PATH)) return false;
    if (flock(iFd, LOCK_EX | LOCK_NB) != 0) return false;
    *piFd = iFd;
    *plOwner = lOwner;
    return true;
}

// Keeps the lock for this process only: no child inherits the descriptor or
// its name unless it is handed on explicitly (UPDATE_HandOnRunLock).
void Keep(int iFd, long lOwner) {
    SetCloseOnExec(iFd);
    Lock().iFd = iFd;
    text::Format(Lock().szEntry, sizeof(Lock().szEntry), "%s=%d:%ld", UPDATE_RUN_LOCK_ENV, iFd, lOwner);
    unsetenv(UPDATE_RUN_LOCK_ENV);
}

UPDATE_RUN_LOCK_E Unlocked() {
    Lock().iErrno = errno;
    return UPDATE_RUN_LOCK_UNLOCKED;
}

}  // namespace

UPDATE_RUN_LOCK_E UPDATE_TakeRunLock() {
    int iFd = -1;
    long lOwner = 0;
    if (InheritedLock(&iFd, &lOwner)) {
        Keep(iFd, lOwner);
        if (lOwner == static_cast<long>(getpid())) return UPDATE_RUN_LOCK_OWN;
        Lock().bMember = true;
        return UPDATE_RUN_LOCK_MEMBER;
    }
    // A name inherited from elsewhere is nobody's to pass on.
    unsetenv(UPDATE_RUN_LOCK_ENV);
    // A lock file removed and created anew between our open and our lock
    // would leave two runs with two locks: lock, then check the name.
    if (!LockDirUsable()) return Unlocked();
    for (int iTry = 0; iTry < 5; ++iTry) {
        UniqueFd fd(OpenLockFile());
        if (!fd) return Unlocked();
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            return errno == EWOULDBLOCK ? UPDATE_RUN_LOCK_BUSY : Unlocked();
        }
        if (!SameFile(fd.get(), UPDATE_RUN_LOCK_PATH)) continue;
        Keep(fd.get(), static_cast<long>(getpid()));
        (void)fd.release();  // held until the process ends
        return UPDATE_RUN_LOCK_OWN;
    }
    errno = EAGAIN;
    return Unlocked();
}

const char* UPDATE_RunLockError() { return std::strerror(Lock().iErrno); }

const char* UPDATE_RunLockEnvEntry() { return Lock().iFd >= 0 ? Lock().szEntry : nullptr; }

void UPDATE_HandOnRunLock() {
    if (Lock().iFd < 0) return;
    int iFlags = fcntl(Lock().iFd, F_GETFD);
    if (iFlags >= 0) (void)fcntl(Lock().iFd, F_SETFD, iFlags & ~FD_CLOEXEC);
}

std::vector<char*> UPDATE_ToolEnvironment(char** ppszEnv) {
    std::vector<char*> env;
    for (char** pp = ppszEnv; pp && *pp; ++pp) env.push_back(*pp);
    if (Lock().iFd >= 0) env.push_back(Lock().szEntry);
    if (const char* pszWork = UPDATE_WorkDirEnvEntry()) env.push_back(const_cast<char*>(pszWork));
    env.push_back(nullptr);
    return env;
}

bool UPDATE_IsRunMember() { return Lock().bMember; }
