#include "package/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/page_buffer.h"
#include "common/unique_fd.h"
#include "entry/log.h"
#include "package/pack_format.h"

namespace {

// Writes all of the bytes, going on after a partial write. False on failure.
bool WriteAll(int iFd, const uint8_t* pucBuf, std::size_t ulLen) {
    while (ulLen > 0) {
        ssize_t n = ::write(iFd, pucBuf, ulLen);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        pucBuf += n;
        ulLen -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int UPDATE_UnpackFile(const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                      const char* pszUnpackFileName) {
    PageBuffer buffer(PACK_IO_BUF_SIZE);
    if (!buffer) {
        std::fputs("malloc head memery failed!\n", stdout);
        std::fflush(stdout);
        return -1;
    }
    std::memset(buffer.data(), 0, buffer.size());
    UniqueFd inFd(::open(pszBinFile, O_RDONLY));
    if (!inFd) {
        UPDATE_LOG("Get Binfile: %s failed\n", pszBinFile);
        return -1;
    }
    if (::lseek(inFd.get(), static_cast<off_t>(FileOffset), SEEK_SET) < 0) {
        UPDATE_LOG("lseek image file failed. BinFile:%s\n", pszBinFile);
        return -1;
    }
    UniqueFd outFd(::open(pszUnpackFileName, O_RDWR | O_CREAT | O_TRUNC, 0777));
    if (!outFd) {
        UPDATE_LOG("open pszUnpackFileName file:%s. fail\n", pszUnpackFileName);
        return -1;
    }

    uint32_t ulLeft = FileLength;
    while (ulLeft > 0) {
        ssize_t n = ::read(inFd.get(), buffer.data(), std::min(ulLeft, PACK_IO_BUF_SIZE));
        if (n < 0) {
            if (errno == EINTR) continue;
            UPDATE_LOG("read bin file fail\n");
            return -1;
        }
        if (n == 0) break;  // the package ends before the member does
        if (!WriteAll(outFd.get(), buffer.data(), static_cast<std::size_t>(n))) {
            UPDATE_LOG("write new file fail\n");
            return -1;
        }
        ulLeft -= static_cast<uint32_t>(n);
    }
    // A write error may only show when the file is closed; the copy is not
    // complete then.
    if (outFd.close() != 0) {
        UPDATE_LOG("write new file fail\n");
        return -1;
    }
    return 0;
}
