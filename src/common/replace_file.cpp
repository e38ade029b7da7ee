#include "common/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/fresh_file.h"
#include "common/unique_fd.h"

namespace {

bool WriteAllAt(int iFd, const char* pszText, std::size_t len) {
    off_t off = 0;
    while (len > 0) {
        ssize_t n = pwrite(iFd, pszText, len, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pszText += n;
        off += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ReplaceResult ReplaceFileText(const char* pszPath, const char* pszText, mode_t mode, bool bSync) {
    // Beside the target, so that the rename stays on one file system, under
    // a name nobody can foresee, created exclusively and never through a
    // link: in a shared directory another user can neither prepare it nor
    // make the write go elsewhere. Group and others never get write access:
    // a status file anyone could rewrite would report what they like.
    std::string tmp;
    UniqueFd fd(CreateFreshTemp(pszPath, O_WRONLY | (bSync ? O_SYNC : 0), mode & ~mode_t{S_IWGRP | S_IWOTH}, &tmp));
    if (!fd) return ReplaceResult::kOpenFailed;
    bool bOk = WriteAllAt(fd.get(), pszText, std::strlen(pszText));
    bOk = fd.close() == 0 && bOk;
    ReplaceResult eResult = ReplaceResult::kWriteFailed;
    if (bOk) {
        // Whatever stands at the target (a file, a link, a directory,
        // another user's) is replaced, never followed.
        if (RenameOver(tmp.c_str(), pszPath) == 0) return ReplaceResult::kOk;
        eResult = ReplaceResult::kOpenFailed;
    }
    UnlinkKeepingErrno(tmp.c_str());
    return eResult;
}

int OpenRegularFile(const char* pszPath, int iFlags, mode_t mode) {
    UniqueFd fd(open(pszPath, iFlags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Another user's file is never written in place.
    if ((iFlags & O_ACCMODE) != O_RDONLY && st.st_uid != geteuid()) {
        errno = EPERM;
        return -1;
    }
    int iFl = fcntl(fd.get(), F_GETFL);
    if (iFl >= 0) (void)fcntl(fd.get(), F_SETFL, iFl & ~O_NONBLOCK);
    return fd.release();
}

bool OverwriteFileText(const char* pszPath, const char* pszText) {
    UniqueFd fd(OpenRegularFile(pszPath, O_WRONLY));
    if (!fd) return false;
    std::size_t len = std::strlen(pszText);
    if (!WriteAllAt(fd.get(), pszText, len)) return false;
    return ftruncate(fd.get(), static_cast<off_t>(len)) == 0;
}
