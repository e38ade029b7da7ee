#include "flash/applet_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Die() {
    std::exit(1);
}

}  // namespace

int APPLET_Open(const char* pszPath, int iFlags) {
    int iFd = open(pszPath, iFlags, 0666);
    if (iFd < 0) {
        std::fprintf(stderr, "update: can't open '%s' (error %s)\n", pszPath, std::strerror(errno));
        Die();
    }
    return iFd;
}

off_t APPLET_Seek(int iFd, off_t lOffset, int iWhence) {
    off_t lRet = lseek(iFd, lOffset, iWhence);
    if (lRet == static_cast<off_t>(-1)) {
        if (iWhence == SEEK_SET) {
            std::fprintf(stderr, "update: lseek(%llu) (error %s)\n",
                         static_cast<unsigned long long>(lOffset), std::strerror(errno));
        } else {
            std::fprintf(stderr, "update: lseek (error %s)\n", std::strerror(errno));
        }
        Die();
    }
    return lRet;
}

void APPLET_ReadFull(int iFd, void* pBuf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(pBuf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = read(iFd, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<std::size_t>(r);
    }
    if (done < n) {
        std::fputs("update: short read\n", stderr);
        Die();
    }
}

ssize_t APPLET_WriteFull(int iFd, const void* pBuf, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(pBuf);
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = write(iFd, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : r;
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

int APPLET_CheckRequest(int iRet, uint32_t ulRequest) {
    if (iRet < 0) {
        std::fprintf(stderr, "update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(ulRequest),
                     std::strerror(errno));
        Die();
    }
    return iRet;
}

PageBuffer APPLET_PageBuffer(std::size_t n) {
    PageBuffer buffer(n);
    if (!buffer) {
        std::fputs("update: out-of-memory\n", stderr);
        Die();
    }
    return buffer;
}

void APPLET_ShowProgress(const char* pszText) {
    std::fputs(pszText, stdout);
    std::fflush(nullptr);
}
