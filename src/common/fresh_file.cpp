#include "common/fresh_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/page_buffer.h"
#include "common/read_through.h"
#include "common/unique_fd.h"

namespace {

constexpr std::size_t kCopyBufSize = 256 * 1024;
constexpr int kTempAttempts = 16;
// Directory levels below a planted name that are emptied; deeper trees are
// left (their removal fails).
constexpr int kRemoveDepth = 32;
// Passes over a directory that another process keeps filling.
constexpr int kRemovePasses = 8;


// The exact mode, whatever the umask; -1 with errno.
int OpenExclusive(const char* pszPath, int iAccess, mode_t mode) {
    UniqueFd fd(::open(pszPath, iAccess | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return -1;
    if (::fchmod(fd.get(), mode) != 0) {
        UnlinkKeepingErrno(pszPath);
        return -1;
    }
    return fd.release();
}

bool RemoveEntryAt(int iDirFd, const char* pszName, int iDepth);

// Empties the directory open on iFd; false when an entry could not go.
bool EmptyDirectory(int iFd, int iDepth) {
    int iDup = ::fcntl(iFd, F_DUPFD_CLOEXEC, 0);
    if (iDup < 0) return false;
    DIR* pDir = ::fdopendir(iDup);
    if (!pDir) {
        (void)::close(iDup);
        return false;
    }
    bool bAll = true;
    while (dirent* pEntry = ::readdir(pDir)) {
        if (std::strcmp(pEntry->d_name, ".") == 0 || std::strcmp(pEntry->d_name, "..") == 0) continue;
        if (!RemoveEntryAt(::dirfd(pDir), pEntry->d_name, iDepth + 1)) bAll = false;
    }
    (void)::closedir(pDir);
    return bAll;
}

// One name in the directory iDirFd: unlinked, or when it is a directory,
// entered without following a link, emptied and removed.
bool RemoveEntryAt(int iDirFd, const char* pszName, int iDepth) {
    for (int iPass = 0; iPass < kRemovePasses; ++iPass) {
        if (::unlinkat(iDirFd, pszName, 0) == 0 || errno == ENOENT) return true;
        if (errno != EISDIR && errno != EPERM) return false;
        if (::unlinkat(iDirFd, pszName, AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        if (errno != ENOTEMPTY && errno != EEXIST) return false;
        if (iDepth >= kRemoveDepth) return false;
        UniqueFd sub(::openat(iDirFd, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!sub) {
            if (errno == ENOENT) return true;
            if (errno == ELOOP || errno == ENOTDIR) continue;  // replaced meanwhile: unlink it
            return false;
        }
        // What cannot be emptied now will not be on the next pass; another
        // pass serves only a directory that someone keeps filling.
        if (!EmptyDirectory(sub.get(), iDepth)) return false;
    }
    errno = ENOTEMPTY;
    return false;
}

}  // namespace

void UnlinkKeepingErrno(const char* pszPath) {
    int iErr = errno;
    (void)::unlink(pszPath);
    errno = iErr;
}

int RemoveFreshName(const char* pszPath) {
    std::string path(pszPath);
    std::size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        errno = EINVAL;
        return -1;
    }
    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return -1;
    return RemoveEntryAt(dirFd.get(), name.c_str(), 0) ? 0 : -1;
}

bool WriteAll(int iFd, const uint8_t* pucBuf, std::size_t ulLen) {
    while (ulLen > 0) {
        ssize_t n = ::write(iFd, pucBuf, ulLen);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        pucBuf += n;
        ulLen -= static_cast<std::size_t>(n);
    }
    return true;
}

int CreateFreshFile(const char* pszPath, int iAccess, mode_t mode) {
    (void)RemoveFreshName(pszPath);
    return OpenExclusive(pszPath, iAccess, mode);
}

int CreateFreshTemp(const char* pszPath, int iAccess, mode_t mode, std::string* pName) {
    std::random_device random;
    for (int i = 0; i < kTempAttempts; ++i) {
        char szSuffix[16];
        std::snprintf(szSuffix, sizeof(szSuffix), "%08x", static_cast<unsigned>(random()));
        *pName = std::string(pszPath) + "." + std::to_string(::getpid()) + "." + szSuffix;
        int iFd = OpenExclusive(pName->c_str(), iAccess, mode);
        if (iFd >= 0 || errno != EEXIST) return iFd;
    }
    return -1;
}

int RenameOver(const char* pszFrom, const char* pszTo) {
    for (int i = 0; i < kTempAttempts; ++i) {
        if (::rename(pszFrom, pszTo) == 0) return 0;
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) return -1;
        (void)RemoveFreshName(pszTo);
    }
    return -1;
}

int CopyFileBytes(int iIn, int iOut, uint64_t* pullBytes) {
    PageBuffer buf(kCopyBufSize);
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    int64_t llBytes = ReadThrough(iIn, buf, [iOut](const uint8_t* pucData, uint64_t, std::size_t n) {
        return WriteAll(iOut, pucData, n);
    });
    if (llBytes < 0) return -1;
    *pullBytes = static_cast<uint64_t>(llBytes);
    return 0;
}

int WriteFreshCopy(int iIn, const char* pszPath, mode_t mode) {
    std::string tmp;
    UniqueFd out(CreateFreshTemp(pszPath, O_RDWR, mode, &tmp));
    if (!out) return -1;
    uint64_t ullBytes = 0;
    if (CopyFileBytes(iIn, out.get(), &ullBytes) != 0 || RenameOver(tmp.c_str(), pszPath) != 0) {
        UnlinkKeepingErrno(tmp.c_str());
        return -1;
    }
    return out.release();
}
