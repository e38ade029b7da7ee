#include "flash/partition.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fixed_text.h"
#include "common/page_buffer.h"
#include "common/unique_fd.h"
#include "foundation/status_json.h"
#include "flash/mtd.h"

namespace {

// Reads exactly n bytes at the offset; false on an error or an early end.
bool PreadFull(int iFd, uint8_t* pucBuf, std::size_t n, uint64_t ullOffset) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::pread(iFd, pucBuf + done, n - done, static_cast<off_t>(ullOffset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

constexpr const char* kUbiClassDir = "/sys/class/ubi";

// A number read from a one-line sysfs file.
bool ReadSysNumber(const char* pszPath, unsigned long long* pullValue) {
    UniqueFile f(std::fopen(pszPath, "re"));
    return f && std::fscanf(f.get(), "%llu", pullValue) == 1;
}

// Whether an attached UBI device sits on MTD number ulMtd (its number in *pulUbi).
bool FindAttachedUbi(unsigned long ulMtd, uint32_t* pulUbi) {
    DIR* d = opendir(kUbiClassDir);
    if (!d) return false;
    bool bFound = false;
    while (dirent* e = readdir(d)) {
        unsigned uUbi = 0;
        char cRest = 0;
        // ubiN is a device, ubiN_M one of its volumes.
        if (std::sscanf(e->d_name, "ubi%u%c", &uUbi, &cRest) != 1) continue;
        char szPath[128];
        unsigned long long ullMtd = 0;
        if (!text::Format(szPath, sizeof(szPath), "%s/%s/mtd_num", kUbiClassDir, e->d_name) ||
            !ReadSysNumber(szPath, &ullMtd) || ullMtd != ulMtd) {
            continue;
        }
        *pulUbi = uUbi;
        bFound = true;
        break;
    }
    closedir(d);
    return bFound;
}

// Compares n bytes of the image at ullFileAt with the device at ullDevAt:
// FLASH_READBACK_SAME, FLASH_READBACK_DIFFERS with *pullAt set to the first
// differing byte (counted from the start of the image range, ullDone bytes
// before this chunk), or FLASH_READBACK_UNREADABLE.
int CompareChunk(int iImageFd, uint64_t ullFileAt, int iDevFd, uint64_t ullDevAt, std::size_t n, PageBuffer& want,
                 PageBuffer& back, uint64_t ullDone, uint64_t* pullAt) {
    if (!PreadFull(iImageFd, want.data(), n, ullFileAt) || !PreadFull(iDevFd, back.data(), n, ullDevAt)) {
        return FLASH_READBACK_UNREADABLE;
    }
    if (std::memcmp(want.data(), back.data(), n) == 0) return FLASH_READBACK_SAME;
    std::size_t i = 0;
    while (want.data()[i] == back.data()[i]) ++i;
    *pullAt = ullDone + i;
    return FLASH_READBACK_DIFFERS;
}

}  // namespace

void FLASH_ReadVolumeFacts(const char* pszDev, FLASH_DEV_FACTS_S* pstFacts) {
    *pstFacts = FLASH_DEV_FACTS_S{};
    pstFacts->pszDev = pszDev;
    if (!pszDev) return;
    const char* pszName = std::strrchr(pszDev, '/');
    pszName = pszName ? pszName + 1 : pszDev;
    char szPath[128];
    unsigned long long ullBytes = 0;
    if (!text::Format(szPath, sizeof(szPath), "%s/%s/data_bytes", kUbiClassDir, pszName) ||
        !ReadSysNumber(szPath, &ullBytes)) {
        return;
    }
    pstFacts->bKnown = 1;
    pstFacts->ullSize = ullBytes;
}

void FLASH_ReadDevFacts(const char* pszDev, FLASH_DEV_FACTS_S* pstFacts) {
    *pstFacts = FLASH_DEV_FACTS_S{};
    pstFacts->pszDev = pszDev;
    if (!pszDev) return;
    UniqueFd fd(::open(pszDev, O_RDONLY));
    if (!fd) return;
    mtd_info_user stInfo{};
    if (::ioctl(fd.get(), FLASH_MEMGETINFO, &stInfo) != 0) return;
    pstFacts->bKnown = 1;
    pstFacts->ulType = stInfo.type;
    pstFacts->ullSize = stInfo.size;
    pstFacts->ulEraseSize = stInfo.erasesize;
    unsigned long ulMtd = 0;
    char cRest = 0;
    if (std::sscanf(pszDev, "/dev/mtd%lu%c", &ulMtd, &cRest) == 1) {
        pstFacts->bUbiAttached = FindAttachedUbi(ulMtd, &pstFacts->ulUbiNum) ? 1 : 0;
    }
    if (stInfo.type != FLASH_MTD_TYPE_NAND || stInfo.erasesize == 0) return;
    for (uint64_t ullOff = 0; ullOff + stInfo.erasesize <= stInfo.size; ullOff += stInfo.erasesize) {
        if (FLASH_IsBadBlock(fd.get(), ullOff) > 0) ++pstFacts->ulBadBlocks;
    }
}

uint64_t FLASH_UsableBytes(const FLASH_DEV_FACTS_S& stFacts) {
    uint64_t ullBad = uint64_t{stFacts.ulBadBlocks} * stFacts.ulEraseSize;
    return ullBad >= stFacts.ullSize ? 0 : stFacts.ullSize - ullBad;
}

uint64_t FLASH_UsableBytesOf(const char* pszDev) {
    FLASH_DEV_FACTS_S stFacts;
    FLASH_ReadDevFacts(pszDev, &stFacts);
    return stFacts.bKnown ? FLASH_UsableBytes(stFacts) : 0;
}

int64_t FLASH_BlockOfImageByte(const char* pszDev, uint64_t ullImageAt) {
    UniqueFd fd(::open(pszDev, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    mtd_info_user stInfo{};
    if (::ioctl(fd.get(), FLASH_MEMGETINFO, &stInfo) != 0 || stInfo.erasesize == 0) return -1;
    uint64_t ullGoodBefore = ullImageAt / stInfo.erasesize;
    for (uint64_t ullBlock = 0; ullBlock + stInfo.erasesize <= stInfo.size; ullBlock += stInfo.erasesize) {
        int iBad = FLASH_IsBadBlock(fd.get(), ullBlock);
        if (iBad < 0) return -1;
        if (iBad > 0) continue;
        if (ullGoodBefore == 0) return static_cast<int64_t>(ullBlock);
        --ullGoodBefore;
    }
    return -1;
}

int FLASH_MarkBadBlock(const char* pszDev, uint64_t ullBlockOffset) {
    UniqueFd fd(::open(pszDev, O_RDWR | O_CLOEXEC));
    if (!fd) return -1;
    loff_t llOffset = static_cast<loff_t>(ullBlockOffset);
    return ::ioctl(fd.get(), FLASH_MEMSETBADBLOCK, &llOffset) == 0 ? 0 : -1;
}

int FLASH_IsBadBlock(int iFd, uint64_t ullOffset) {
    loff_t llOffset = static_cast<loff_t>(ullOffset);
    return ::ioctl(iFd, FLASH_MEMGETBADBLOCK, &llOffset);
}

int FLASH_CompareReadBack(int iImageFd, uint32_t ulFileOffset, uint32_t ulLength, int iDevFd,
                          uint32_t ulEraseSize, FLASH_IS_BAD_FN pfnIsBad, uint64_t* pullAt) {
    if (ulEraseSize == 0) return FLASH_READBACK_UNREADABLE;
    PageBuffer want(ulEraseSize);
    PageBuffer back(ulEraseSize);
    if (!want || !back) return FLASH_READBACK_UNREADABLE;
    uint64_t ullDone = 0;
    uint64_t ullBlock = 0;
    while (ullDone < ulLength) {
        int iBad = pfnIsBad(iDevFd, ullBlock);
        if (iBad < 0) return FLASH_READBACK_UNREADABLE;
        if (iBad > 0) {
            ullBlock += ulEraseSize;
            continue;
        }
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(ulEraseSize, ulLength - ullDone));
        int iCmp = CompareChunk(iImageFd, ulFileOffset + ullDone, iDevFd, ullBlock, n, want, back, ullDone, pullAt);
        if (iCmp != FLASH_READBACK_SAME) return iCmp;
        ullDone += n;
        UPDATE_StatusBytes(ullDone, ulLength);
        ullBlock += ulEraseSize;
    }
    return FLASH_READBACK_SAME;
}

int FLASH_ReadBackNand(const char* pszDev, const char* pszFile, uint32_t ulFileOffset, uint32_t ulLength,
                       uint64_t* pullAt) {
    UniqueFd image(::open(pszFile, O_RDONLY));
    UniqueFd dev(::open(pszDev, O_RDONLY));
    if (!image || !dev) return FLASH_READBACK_UNREADABLE;
    mtd_info_user stInfo{};
    if (::ioctl(dev.get(), FLASH_MEMGETINFO, &stInfo) != 0) return FLASH_READBACK_UNREADABLE;
    return FLASH_CompareReadBack(image.get(), ulFileOffset, ulLength, dev.get(), stInfo.erasesize,
                                 FLASH_IsBadBlock, pullAt);
}

int FLASH_CompareRange(int iImageFd, uint32_t ulFileOffset, uint32_t ulLength, int iDevFd, uint64_t ullDevOffset,
                       uint64_t* pullAt) {
    constexpr std::size_t kChunk = 0x10000;
    PageBuffer want(kChunk);
    PageBuffer back(kChunk);
    if (!want || !back) return FLASH_READBACK_UNREADABLE;
    for (uint64_t ullDone = 0; ullDone < ulLength;) {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, ulLength - ullDone));
        int iCmp = CompareChunk(iImageFd, ulFileOffset + ullDone, iDevFd, ullDevOffset + ullDone, n, want, back,
                                ullDone, pullAt);
        if (iCmp != FLASH_READBACK_SAME) return iCmp;
        ullDone += n;
        UPDATE_StatusBytes(ullDone, ulLength);
    }
    return FLASH_READBACK_SAME;
}

int FLASH_ReadBackImage(const char* pszDev, uint64_t ullDevOffset, const char* pszFile, uint32_t ulFileOffset,
                        uint32_t ulLength, uint64_t* pullAt) {
    UniqueFd image(::open(pszFile, O_RDONLY | O_CLOEXEC));
    UniqueFd dev(::open(pszDev, O_RDONLY | O_CLOEXEC));
    if (!image || !dev) return FLASH_READBACK_UNREADABLE;
    mtd_info_user stInfo{};
    if (::ioctl(dev.get(), FLASH_MEMGETINFO, &stInfo) == 0 && stInfo.type == FLASH_MTD_TYPE_NAND) {
        if (ullDevOffset != 0) return FLASH_READBACK_UNREADABLE;  // nandwrite writes from the partition's start
        return FLASH_CompareReadBack(image.get(), ulFileOffset, ulLength, dev.get(), stInfo.erasesize,
                                     FLASH_IsBadBlock, pullAt);
    }
    return FLASH_CompareRange(image.get(), ulFileOffset, ulLength, dev.get(), ullDevOffset, pullAt);
}
