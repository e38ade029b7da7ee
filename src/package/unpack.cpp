#include "package/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fresh_file.h"
#include "common/page_buffer.h"
#include "common/unique_fd.h"
#include "foundation/log.h"
#include "package/pack_format.h"

namespace {

// Copies the member from the package's offset to the output; the messages
// of UPDATE_UnpackFile.
int CopyMember(int iBinFd, const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength, int iOutFd,
               PageBuffer* pBuffer) {
    if (::lseek(iBinFd, static_cast<off_t>(FileOffset), SEEK_SET) < 0) {
        UPDATE_LOG("lseek image file failed. BinFile:%s\n", pszBinFile);
        return -1;
    }
    uint32_t ulLeft = FileLength;
    while (ulLeft > 0) {
        ssize_t n = ::read(iBinFd, pBuffer->data(), std::min(ulLeft, PACK_IO_BUF_SIZE));
        if (n < 0) {
            if (errno == EINTR) continue;
            UPDATE_LOG("read bin file fail\n");
            return -1;
        }
        if (n == 0) break;  // the package ends before the member does
        if (!WriteAll(iOutFd, pBuffer->data(), static_cast<std::size_t>(n))) {
            UPDATE_LOG("write new file fail\n");
            return -1;
        }
        ulLeft -= static_cast<uint32_t>(n);
    }
    return 0;
}

bool AllocateBuffer(PageBuffer* pBuffer) {
    if (!pBuffer->allocate(PACK_IO_BUF_SIZE)) {
        std::fputs("malloc head memery failed!\n", stdout);
        std::fflush(stdout);
        return false;
    }
    std::memset(pBuffer->data(), 0, pBuffer->size());
    return true;
}

// A write error may only show when the file is closed; the copy is not
// complete then.
int CloseOutput(UniqueFd* pOut) {
    if (pOut->close() != 0) {
        UPDATE_LOG("write new file fail\n");
        return -1;
    }
    return 0;
}

}  // namespace

int UPDATE_UnpackFile(const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                      const char* pszUnpackFileName) {
    PageBuffer buffer;
    if (!AllocateBuffer(&buffer)) return -1;
    UniqueFd inFd(::open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!inFd) {
        UPDATE_LOG("Get Binfile: %s failed\n", pszBinFile);
        return -1;
    }
    if (::lseek(inFd.get(), static_cast<off_t>(FileOffset), SEEK_SET) < 0) {
        UPDATE_LOG("lseek image file failed. BinFile:%s\n", pszBinFile);
        return -1;
    }
    UniqueFd outFd(::open(pszUnpackFileName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    if (!outFd) {
        UPDATE_LOG("open pszUnpackFileName file:%s. fail\n", pszUnpackFileName);
        return -1;
    }
    if (CopyMember(inFd.get(), pszBinFile, FileOffset, FileLength, outFd.get(), &buffer) != 0) return -1;
    return CloseOutput(&outFd);
}

int UPDATE_UnpackFromFd(int iBinFd, const char* pszBinFile, uint32_t FileOffset, uint32_t FileLength,
                        const char* pszUnpackFileName, mode_t mode) {
    PageBuffer buffer;
    if (!AllocateBuffer(&buffer)) return -1;
    UniqueFd outFd(CreateFreshFile(pszUnpackFileName, O_WRONLY, mode));
    if (!outFd) {
        UPDATE_LOG("open pszUnpackFileName file:%s. fail\n", pszUnpackFileName);
        return -1;
    }
    if (CopyMember(iBinFd, pszBinFile, FileOffset, FileLength, outFd.get(), &buffer) != 0) {
        outFd.reset();
        (void)::unlink(pszUnpackFileName);
        return -1;
    }
    return CloseOutput(&outFd);
}
