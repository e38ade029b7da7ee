#include "common/exclusive_replace.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/unique_fd.h"

namespace {

constexpr int kNameAttempts = 8;

// 16 hexadecimal digits from the kernel's random source.
bool RandomSuffix(char (&szOut)[17]) {
    uint64_t ullRandom = 0;
    if (getrandom(&ullRandom, sizeof(ullRandom), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(ullRandom))) {
        return false;
    }
    std::snprintf(szOut, sizeof(szOut), "%016llx", static_cast<unsigned long long>(ullRandom));
    return true;
}

bool WriteAll(int iFd, const char* pData, std::size_t ulLen) {
    while (ulLen > 0) {
        ssize_t n = write(iFd, pData, ulLen);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pData += n;
        ulLen -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int UPDATE_ReplaceFileExclusive(const char* pszPath, const char* pData, std::size_t ulLen, mode_t mode) {
    std::string tmp;
    UniqueFd fd;
    for (int i = 0; i < kNameAttempts && !fd; ++i) {
        char szSuffix[17];
        if (!RandomSuffix(szSuffix)) return -1;
        tmp = std::string(pszPath) + ".tmp-" + szSuffix;
        fd.reset(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd && errno != EEXIST) return -1;
    }
    if (!fd) return -1;
    // The mode as asked, whatever the umask.
    bool bOk = fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), pData, ulLen);
    bOk = fd.close() == 0 && bOk;
    if (bOk && rename(tmp.c_str(), pszPath) == 0) return 0;
    int iErr = errno;
    (void)unlink(tmp.c_str());
    errno = iErr;
    return -1;
}
