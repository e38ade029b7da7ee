#include "mtd/mtd_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "foundation/run_context.h"

namespace {

int OpenRetrying(const char* pszDev, int iFlags) {
    int iFd;
    do {
        iFd = ::open(pszDev, iFlags | O_CLOEXEC);
    } while (iFd < 0 && errno == EINTR);
    return iFd;
}

int Count(ssize_t lDone) { return lDone < 0 ? -1 : static_cast<int>(lDone); }

}  // namespace

int UPDATE_MtdCharDevice::Info(UPDATE_MTD_INFO_S* pstInfo) {
    mtd_info_user stInfo{};
    if (::ioctl(m_fd.get(), FLASH_MEMGETINFO, &stInfo) != 0) return -1;
    *pstInfo = UPDATE_MTD_INFO_S{stInfo.type, stInfo.size, stInfo.erasesize, stInfo.writesize};
    return 0;
}

int64_t UPDATE_MtdCharDevice::Length() {
    return static_cast<int64_t>(::lseek(m_fd.get(), 0, SEEK_END));
}

int UPDATE_MtdCharDevice::ReadAt(uint64_t ullOffset, uint8_t* pucBuf, uint32_t ulLen) {
    ssize_t lDone;
    do {
        lDone = ::pread(m_fd.get(), pucBuf, ulLen, static_cast<off_t>(ullOffset));
    } while (lDone < 0 && errno == EINTR);
    return Count(lDone);
}

// A plain write(2) at the position, as every flash program writes an MTD
// character device.
int UPDATE_MtdCharDevice::WriteAt(uint64_t ullOffset, const uint8_t* pucBuf, uint32_t ulLen) {
    const off_t lAt = static_cast<off_t>(ullOffset);
    if (::lseek(m_fd.get(), lAt, SEEK_SET) != lAt) return -1;
    ssize_t lDone;
    do {
        lDone = ::write(m_fd.get(), pucBuf, ulLen);
    } while (lDone < 0 && errno == EINTR);
    return Count(lDone);
}

int UPDATE_MtdCharDevice::EraseRange(uint32_t ulStart, uint32_t ulLength) {
    FLASH_ERASE_INFO_S stRange{ulStart, ulLength};
    return ::ioctl(m_fd.get(), FLASH_MEMERASE, &stRange) < 0 ? -1 : 0;
}

int UPDATE_MtdCharDevice::BlockIsBad(uint64_t ullBlockOffset) {
    int64_t llOffset = static_cast<int64_t>(ullBlockOffset);  // the kernel's loff_t
    int iRet = ::ioctl(m_fd.get(), FLASH_MEMGETBADBLOCK, &llOffset);
    return iRet < 0 ? -1 : iRet > 0 ? 1 : 0;
}

int UPDATE_MtdCharDevice::MarkBlockBad(uint64_t ullBlockOffset) {
    int64_t llOffset = static_cast<int64_t>(ullBlockOffset);  // the kernel's loff_t
    return ::ioctl(m_fd.get(), FLASH_MEMSETBADBLOCK, &llOffset) < 0 ? -1 : 0;
}

int UPDATE_MtdCharDevice::UnlockRange(uint32_t ulStart, uint32_t ulLength) {
    FLASH_ERASE_INFO_S stRange{ulStart, ulLength};
    return ::ioctl(m_fd.get(), FLASH_MEMUNLOCK, &stRange) < 0 ? -1 : 0;
}

std::unique_ptr<UPDATE_MtdDevice> UPDATE_OpenMtdDevice(const char* pszDev, int iFlags) {
    const auto pfnOpen = UPDATE_Run().stPlatform.pfnOpenMtd;
    return pfnOpen ? pfnOpen(pszDev, iFlags) : UPDATE_OpenMtdNode(pszDev, iFlags);
}

std::unique_ptr<UPDATE_MtdDevice> UPDATE_OpenMtdNode(const char* pszDev, int iFlags) {
    UniqueFd fd(OpenRetrying(pszDev, iFlags));
    if (!fd) return nullptr;
    std::unique_ptr<UPDATE_MtdDevice> pstDev(new (std::nothrow) UPDATE_MtdCharDevice(fd.get()));
    if (!pstDev) {
        errno = ENOMEM;
        return nullptr;
    }
    (void)fd.release();
    return pstDev;
}
