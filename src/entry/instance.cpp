#include "entry/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/fixed_text.h"
#include "common/unique_fd.h"

namespace {

bool g_bRunMember = false;

bool SameFile(int iFd, const char* pszPath) {
    struct stat stFd {};
    struct stat stPath {};
    return fstat(iFd, &stFd) == 0 && stat(pszPath, &stPath) == 0 && stFd.st_dev == stPath.st_dev &&
           stFd.st_ino == stPath.st_ino;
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

void Publish(int iFd) {
    char szValue[48];
    text::Format(szValue, sizeof(szValue), "%d:%ld", iFd, static_cast<long>(getpid()));
    setenv(UPDATE_RUN_LOCK_ENV, szValue, 1);
}

}  // namespace

UPDATE_RUN_LOCK_E UPDATE_TakeRunLock() {
    int iFd = -1;
    long lOwner = 0;
    if (InheritedLock(&iFd, &lOwner)) {
        if (lOwner == static_cast<long>(getpid())) return UPDATE_RUN_LOCK_OWN;
        g_bRunMember = true;
        return UPDATE_RUN_LOCK_MEMBER;
    }
    // A lock file removed and created anew between our open and our lock
    // would leave two runs with two locks: lock, then check the name.
    for (int iTry = 0; iTry < 5; ++iTry) {
        // Not close-on-exec: the run's own processes inherit the lock.
        UniqueFd fd(open(UPDATE_RUN_LOCK_PATH, O_RDWR | O_CREAT, 0600));
        if (!fd) return UPDATE_RUN_LOCK_UNLOCKED;
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            return errno == EWOULDBLOCK ? UPDATE_RUN_LOCK_BUSY : UPDATE_RUN_LOCK_UNLOCKED;
        }
        if (!SameFile(fd.get(), UPDATE_RUN_LOCK_PATH)) continue;
        Publish(fd.release());  // held until the process ends
        return UPDATE_RUN_LOCK_OWN;
    }
    return UPDATE_RUN_LOCK_UNLOCKED;
}

bool UPDATE_IsRunMember() { return g_bRunMember; }
