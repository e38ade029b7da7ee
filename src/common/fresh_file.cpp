#include "common/fresh_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "common/page_buffer.h"
#include "common/unique_fd.h"

namespace {

constexpr std::size_t kCopyBufSize = 256 * 1024;
constexpr int kTempAttempts = 16;


// The exact mode, whatever the umask; -1 with errno.
int OpenExclusive(const char* pszPath, int iAccess, mode_t mode) {
    UniqueFd fd(::open(pszPath, iAccess | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return -1;
    if (::fchmod(fd.get(), mode) != 0) {
        int iErr = errno;
        (void)::unlink(pszPath);
        errno = iErr;
        return -1;
    }
    return fd.release();
}

}  // namespace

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
    if (::unlink(pszPath) != 0 && errno == EISDIR) (void)::rmdir(pszPath);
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

int CopyFileBytes(int iIn, int iOut, uint64_t* pullBytes) {
    PageBuffer buf(kCopyBufSize);
    if (!buf) {
        errno = ENOMEM;
        return -1;
    }
    uint64_t ullOffset = 0;
    for (;;) {
        ssize_t n = ::pread(iIn, buf.data(), buf.size(), static_cast<off_t>(ullOffset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        if (!WriteAll(iOut, buf.data(), static_cast<std::size_t>(n))) return -1;
        ullOffset += static_cast<uint64_t>(n);
    }
    *pullBytes = ullOffset;
    return 0;
}

int WriteFreshCopy(int iIn, const char* pszPath, mode_t mode) {
    std::string tmp;
    UniqueFd out(CreateFreshTemp(pszPath, O_RDWR, mode, &tmp));
    if (!out) return -1;
    uint64_t ullBytes = 0;
    if (CopyFileBytes(iIn, out.get(), &ullBytes) != 0 || ::rename(tmp.c_str(), pszPath) != 0) {
        int iErr = errno;
        (void)::unlink(tmp.c_str());
        errno = iErr;
        return -1;
    }
    return out.release();
}
