#include "flash/partition.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/fixed_text.h"
#include "common/page_buffer.h"
#include "common/read_through.h"
#include "common/unique_fd.h"
#include "foundation/status_json.h"
#include "mtd/mtd_device.h"

namespace {

// Reads exactly n bytes of the device at the offset; false on an error or an
// early end.
bool ReadFullAt(UPDATE_MtdDevice& stDev, uint8_t* pucBuf, std::size_t n, uint64_t ullOffset) {
    for (std::size_t done = 0; done < n;) {
        int r = stDev.ReadAt(ullOffset + done, pucBuf + done, static_cast<uint32_t>(n - done));
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

// A device node open for reading and its facts; false when it cannot be
// opened or is no MTD device.
bool OpenWithInfo(const char* pszDev, int iFlags, std::unique_ptr<UPDATE_MtdDevice>* ppstDev,
                  UPDATE_MTD_INFO_S* pstInfo) {
    *ppstDev = UPDATE_OpenMtdDevice(pszDev, iFlags);
    return *ppstDev && (*ppstDev)->Info(pstInfo) == 0;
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
int CompareChunk(int iImageFd, uint64_t ullFileAt, UPDATE_MtdDevice& stDev, uint64_t ullDevAt, std::size_t n,
                 PageBuffer& want, PageBuffer& back, uint64_t ullDone, uint64_t* pullAt) {
    if (!PreadAll(iImageFd, want.data(), n, ullFileAt) || !ReadFullAt(stDev, back.data(), n, ullDevAt)) {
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
    std::unique_ptr<UPDATE_MtdDevice> pstDev;
    UPDATE_MTD_INFO_S stInfo{};
    if (!OpenWithInfo(pszDev, O_RDONLY, &pstDev, &stInfo)) return;
    pstFacts->bKnown = 1;
    pstFacts->ulType = stInfo.ulType;
    pstFacts->ullSize = stInfo.ulSize;
    pstFacts->ulEraseSize = stInfo.ulEraseSize;
    unsigned long ulMtd = 0;
    char cRest = 0;
    if (std::sscanf(pszDev, "/dev/mtd%lu%c", &ulMtd, &cRest) == 1) {
        pstFacts->bUbiAttached = FindAttachedUbi(ulMtd, &pstFacts->ulUbiNum) ? 1 : 0;
    }
    if (stInfo.ulType != FLASH_MTD_TYPE_NAND || stInfo.ulEraseSize == 0) return;
    for (uint64_t ullOff = 0; ullOff + stInfo.ulEraseSize <= stInfo.ulSize; ullOff += stInfo.ulEraseSize) {
        if (pstDev->BlockIsBad(ullOff) > 0) ++pstFacts->ulBadBlocks;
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
    std::unique_ptr<UPDATE_MtdDevice> pstDev;
    UPDATE_MTD_INFO_S stInfo{};
    if (!OpenWithInfo(pszDev, O_RDONLY, &pstDev, &stInfo) || stInfo.ulEraseSize == 0) return -1;
    uint64_t ullGoodBefore = ullImageAt / stInfo.ulEraseSize;
    for (uint64_t ullBlock = 0; ullBlock + stInfo.ulEraseSize <= stInfo.ulSize; ullBlock += stInfo.ulEraseSize) {
        int iBad = pstDev->BlockIsBad(ullBlock);
        if (iBad < 0) return -1;
        if (iBad > 0) continue;
        if (ullGoodBefore == 0) return static_cast<int64_t>(ullBlock);
        --ullGoodBefore;
    }
    return -1;
}

int FLASH_MarkBadBlock(const char* pszDev, uint64_t ullBlockOffset) {
    std::unique_ptr<UPDATE_MtdDevice> pstDev = UPDATE_OpenMtdDevice(pszDev, O_RDWR);
    if (!pstDev) return -1;
    return pstDev->MarkBlockBad(ullBlockOffset) == 0 ? 0 : -1;
}

int FLASH_CompareReadBack(int iImageFd, uint32_t ulFileOffset, uint32_t ulLength, UPDATE_MtdDevice& stDev,
                          uint32_t ulEraseSize, uint64_t* pullAt) {
    if (ulEraseSize == 0) return FLASH_READBACK_UNREADABLE;
    PageBuffer want(ulEraseSize);
    PageBuffer back(ulEraseSize);
    if (!want || !back) return FLASH_READBACK_UNREADABLE;
    uint64_t ullDone = 0;
    uint64_t ullBlock = 0;
    while (ullDone < ulLength) {
        int iBad = stDev.BlockIsBad(ullBlock);
        if (iBad < 0) return FLASH_READBACK_UNREADABLE;
        if (iBad > 0) {
            ullBlock += ulEraseSize;
            continue;
        }
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(ulEraseSize, ulLength - ullDone));
        int iCmp = CompareChunk(iImageFd, ulFileOffset + ullDone, stDev, ullBlock, n, want, back, ullDone, pullAt);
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
    std::unique_ptr<UPDATE_MtdDevice> pstDev = UPDATE_OpenMtdDevice(pszDev, O_RDONLY);
    if (!image || !pstDev) return FLASH_READBACK_UNREADABLE;
    UPDATE_MTD_INFO_S stInfo{};
    if (pstDev->Info(&stInfo) != 0) return FLASH_READBACK_UNREADABLE;
    return FLASH_CompareReadBack(image.get(), ulFileOffset, ulLength, *pstDev, stInfo.ulEraseSize, pullAt);
}

int FLASH_CompareRange(int iImageFd, uint32_t ulFileOffset, uint32_t ulLength, UPDATE_MtdDevice& stDev,
                       uint64_t ullDevOffset, uint64_t* pullAt) {
    constexpr std::size_t kChunk = 0x10000;
    PageBuffer want(kChunk);
    PageBuffer back(kChunk);
    if (!want || !back) return FLASH_READBACK_UNREADABLE;
    for (uint64_t ullDone = 0; ullDone < ulLength;) {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, ulLength - ullDone));
        int iCmp = CompareChunk(iImageFd, ulFileOffset + ullDone, stDev, ullDevOffset + ullDone, n, want, back,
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
    std::unique_ptr<UPDATE_MtdDevice> pstDev = UPDATE_OpenMtdDevice(pszDev, O_RDONLY);
    if (!image || !pstDev) return FLASH_READBACK_UNREADABLE;
    UPDATE_MTD_INFO_S stInfo{};
    if (pstDev->Info(&stInfo) == 0 && stInfo.ulType == FLASH_MTD_TYPE_NAND) {
        if (ullDevOffset != 0) return FLASH_READBACK_UNREADABLE;  // nandwrite writes from the partition's start
        return FLASH_CompareReadBack(image.get(), ulFileOffset, ulLength, *pstDev, stInfo.ulEraseSize, pullAt);
    }
    return FLASH_CompareRange(image.get(), ulFileOffset, ulLength, *pstDev, ullDevOffset, pullAt);
}
