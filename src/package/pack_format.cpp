#include "package/pack_format.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include "common/file_window.h"
#include "common/page_buffer.h"
#include "common/unique_fd.h"
#include "foundation/log.h"
#include "package/crc32.h"
#include "package/pack_digest.h"

namespace {

constexpr UPDATE_FILE_S kAbsentFile = {};

// Descriptors read per read call; the table grows only as far as the file
// really supplies descriptors, whatever the count word claims.
constexpr uint32_t kTableChunk = 64;

ssize_t ReadRetry(int iFd, void* pBuf, std::size_t ulLen) {
    for (;;) {
        ssize_t n = ::read(iFd, pBuf, ulLen);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Reads until ulLen bytes are in or the file ends. The number read, or -1.
ssize_t ReadFull(int iFd, void* pBuf, std::size_t ulLen) {
    std::size_t ulDone = 0;
    auto* pucBuf = static_cast<uint8_t*>(pBuf);
    while (ulDone < ulLen) {
        ssize_t n = ReadRetry(iFd, pucBuf + ulDone, ulLen - ulDone);
        if (n < 0) return -1;
        if (n == 0) break;
        ulDone += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(ulDone);
}

void Console(const char* pszText) {
    std::fputs(pszText, stdout);
    std::fflush(stdout);
}

}  // namespace

const UPDATE_FILE_S& UPDATE_FILE_TABLE_S::Slot(uint32_t ulSlot) const {
    if (ulSlot >= ulFileNum || ulSlot >= astFile.size()) return kAbsentFile;
    return astFile[ulSlot];
}

UPDATE_MEMBER_FAULT_E UPDATE_CheckMember(const UPDATE_FILE_S& stFile, uint64_t ullFileSize) {
    if (stFile.FileLength == 0) return UPDATE_MEMBER_OK;
    return uint64_t{stFile.FileOffset} + stFile.FileLength > ullFileSize ? UPDATE_MEMBER_PAST_END : UPDATE_MEMBER_OK;
}

uint64_t UPDATE_PayloadStart(const UPDATE_FILE_TABLE_S& stTable) {
    const auto ulRead = static_cast<uint32_t>(std::min<std::size_t>(stTable.ulFileNum, stTable.astFile.size()));
    return std::max<uint64_t>(PACK_HEAD_SIZE, UPDATE_FileDescOffset(ulRead));
}

UPDATE_MEMBER_FAULT_E UPDATE_CheckMemberPlace(const UPDATE_FILE_TABLE_S& stTable, uint32_t ulSlot,
                                              uint64_t ullFileSize, uint32_t* pulOtherSlot) {
    const UPDATE_FILE_S& stFile = stTable.Slot(ulSlot);
    if (stFile.FileLength == 0) return UPDATE_MEMBER_OK;
    if (UPDATE_CheckMember(stFile, ullFileSize) != UPDATE_MEMBER_OK) return UPDATE_MEMBER_PAST_END;
    if (stFile.FileOffset < UPDATE_PayloadStart(stTable)) return UPDATE_MEMBER_IN_HEAD;
    const uint64_t ullStart = stFile.FileOffset;
    const uint64_t ullEnd = ullStart + stFile.FileLength;
    const uint32_t ulNum = static_cast<uint32_t>(std::min<std::size_t>(stTable.ulFileNum, stTable.astFile.size()));
    for (uint32_t ulOther = 0; ulOther < ulNum; ++ulOther) {
        const UPDATE_FILE_S& stOther = stTable.astFile[ulOther];
        if (ulOther == ulSlot || stOther.FileLength == 0) continue;
        const uint64_t ullOtherStart = stOther.FileOffset;
        const uint64_t ullOtherEnd = ullOtherStart + stOther.FileLength;
        if (ullStart < ullOtherEnd && ullOtherStart < ullEnd) {
            *pulOtherSlot = ulOther;
            return UPDATE_MEMBER_OVERLAP;
        }
    }
    return UPDATE_MEMBER_OK;
}

bool UPDATE_FileNameTerminated(const UPDATE_FILE_S& stFile) {
    return std::memchr(stFile.FileName, '\0', sizeof(stFile.FileName)) != nullptr;
}

std::unique_ptr<UPDATE_FILE_TABLE_S> UPDATE_ReadPackHead(const char* pszBinFile) {
    UniqueFd fd(::open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG("Get patifition failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    return UPDATE_ReadPackHeadFd(fd.get(), pszBinFile);
}

std::unique_ptr<UPDATE_FILE_TABLE_S> UPDATE_ReadPackHeadFd(int iFd, const char* pszBinFile) {
    if (::lseek(iFd, PACK_FILE_NUM_OFFSET, SEEK_SET) < 0) {
        UPDATE_LOG("lseek image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    // A count cut short by the end of the file is no count.
    uint32_t ulFileNum = 0;
    if (ReadFull(iFd, &ulFileNum, sizeof(ulFileNum)) != sizeof(ulFileNum) || ulFileNum == 0) {
        UPDATE_LOG("Read image file failed. BinFile:%s\n", pszBinFile);
        return nullptr;
    }
    UPDATE_LOG("sub image count %lu\n", static_cast<unsigned long>(ulFileNum));

    // The device cannot hold a table whose size does not fit in 32 bits.
    if (uint64_t{ulFileNum} * PACK_FILE_SIZE > UINT32_MAX) {
        UPDATE_LOG("malloc pstFileStruct failed.\n");
        return nullptr;
    }
    std::unique_ptr<UPDATE_FILE_TABLE_S> pstTable(new (std::nothrow) UPDATE_FILE_TABLE_S);
    if (!pstTable) {
        UPDATE_LOG("malloc pstFileStruct failed.\n");
        return nullptr;
    }
    pstTable->ulFileNum = ulFileNum;

    // A short table is accepted: descriptors the file does not supply read as
    // all zero, and so does the rest of a descriptor cut by the end of file.
    uint32_t ulRead = 0;
    while (ulRead < ulFileNum) {
        uint32_t ulChunk = std::min(kTableChunk, ulFileNum - ulRead);
        try {
            pstTable->astFile.resize(ulRead + ulChunk);
        } catch (const std::bad_alloc&) {
            UPDATE_LOG("malloc pstFileStruct failed.\n");
            return nullptr;
        }
        ssize_t n = ReadFull(iFd, &pstTable->astFile[ulRead], std::size_t{ulChunk} * PACK_FILE_SIZE);
        if (n < 0) {
            UPDATE_LOG("Read image file failed.\n");
            return nullptr;
        }
        uint32_t ulGot = static_cast<uint32_t>((static_cast<std::size_t>(n) + PACK_FILE_SIZE - 1) / PACK_FILE_SIZE);
        ulRead += ulGot;
        if (ulGot < ulChunk) {
            pstTable->astFile.resize(ulRead);
            break;
        }
    }
    pstTable->astFile.shrink_to_fit();
    return pstTable;
}

int UPDATE_CrcMappedFile(int iFd, uint64_t* pullOffset, uint32_t* pulCrc, int iMapFlags) {
    struct stat st {};
    if (::fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const uint64_t ullEnd = static_cast<uint64_t>(st.st_size);
    FileWindow window(iFd, ullEnd, PACK_MAP_WINDOW_SIZE, iMapFlags);
    while (*pullOffset < ullEnd) {
        const std::size_t ulLen = window.span(*pullOffset);
        const uint8_t* pucView = window.view(*pullOffset, ulLen);
        if (!pucView) return -1;
        *pulCrc = UPDATE_CrcCalc(pucView, static_cast<uint32_t>(ulLen), *pulCrc);
        *pullOffset += ulLen;
    }
    return 0;
}

int UPDATE_CrcStreamFile(int iFd, uint64_t* pullOffset, uint64_t ullLimit, uint32_t* pulCrc,
                         PageBuffer* pBuffer) {
    if (!pBuffer->valid()) {
        if (!pBuffer->allocate(PACK_IO_BUF_SIZE)) {
            Console("malloc head memery failed!\n");
            return -1;
        }
        std::memset(pBuffer->data(), 0, pBuffer->size());
    }
    if (*pullOffset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(iFd, static_cast<off_t>(*pullOffset), SEEK_SET) < 0) {
        Console("lseek packet file failed!\n");
        return -1;
    }
    uint64_t ullLeft = ullLimit;
    while (ullLeft > 0) {
        ssize_t n = ReadRetry(iFd, pBuffer->data(), std::min<uint64_t>(ullLeft, pBuffer->size()));
        if (n < 0) {
            Console("read head file failed!\n");
            return -1;
        }
        if (n == 0) return 1;
        *pulCrc = UPDATE_CrcCalc(pBuffer->data(), static_cast<uint32_t>(n), *pulCrc);
        *pullOffset += static_cast<uint64_t>(n);
        ullLeft -= static_cast<uint64_t>(n);
    }
    return 0;
}

int UPDATE_CountPackCrc(int iFd, uint32_t* pulCrc) {
    // Folding straight from the page cache saves the copy of every byte into
    // a buffer, at the price of the page faults; which is cheaper is measured
    // on this host (package/pack_digest.h). What cannot be mapped or is not
    // cached is read through the buffer.
    return UPDATE_CountPackCrcPass(iFd, pulCrc);
}

int UPDATE_CheckPackCrc(uint32_t ulHeadCrc, const char* pszBinFile) {
    UniqueFd fd(::open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG_FILE("open file %s failed!\n", pszBinFile);
        return -1;
    }
    return UPDATE_CheckPackCrcFd(ulHeadCrc, fd.get());
}

int UPDATE_CheckPackCrcFd(uint32_t ulHeadCrc, int iFd) {
    uint32_t ulCrc = 0;
    if (UPDATE_CountPackCrc(iFd, &ulCrc) != 0) {
        UPDATE_LOG_FILE("Count crc failed!\n");
        return -1;
    }
    return UPDATE_ComparePackCrc(ulHeadCrc, ulCrc);
}

int UPDATE_ComparePackCrc(uint32_t ulHeadCrc, uint32_t ulCrc) {
    UPDATE_LOG_FILE("Read head crc: %u, count file crc: %u.\n", static_cast<unsigned>(ulHeadCrc),
                    static_cast<unsigned>(ulCrc));
    return ulCrc == ulHeadCrc ? 0 : -1;
}

void UPDATE_SplitVersionInfo(char* pszVersionInfo, UPDATE_VERSION_FIELDS_S* pstFields) {
    std::memset(pstFields, 0, sizeof(*pstFields));
    struct Target {
        char* pszDst;
        std::size_t ulWidth;
    };
    const Target astTargets[] = {
        {pstFields->szInnerVersion, PACK_INNER_VERSION_LEN},
        {pstFields->szSecond, PACK_SECOND_FIELD_LEN},
        {pstFields->szPubVersion, PACK_PUB_VERSION_LEN},
        {pstFields->szCrcSum, PACK_CRC_SUM_LEN},
    };
    std::size_t ulEnd = strnlen(pszVersionInfo, PACK_VERSION_INFO_LEN);
    std::size_t ulStart = 0;
    for (uint32_t ulIndex = 0;; ++ulIndex) {
        char* pSep = static_cast<char*>(std::memchr(pszVersionInfo + ulStart, PACK_FIELD_SEP, ulEnd - ulStart));
        std::size_t ulStop = pSep ? static_cast<std::size_t>(pSep - pszVersionInfo) : ulEnd;
        if (pSep) *pSep = '\0';
        if (ulIndex < std::size(astTargets)) {
            std::size_t n = std::min(ulStop - ulStart, astTargets[ulIndex].ulWidth);
            std::memcpy(astTargets[ulIndex].pszDst, pszVersionInfo + ulStart, n);
            astTargets[ulIndex].pszDst[n] = '\0';
        }
        pstFields->ulFieldNum = ulIndex + 1;
        if (!pSep) return;
        ulStart = ulStop + 1;
    }
}

uint32_t UPDATE_ParseCrcSum(const char* pszCrcSum) {
    const char* p = pszCrcSum;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool bNegative = false;
    if (*p == '+' || *p == '-') bNegative = *p++ == '-';
    // Computed in unsigned 64-bit arithmetic: the low 32 bits are those of the
    // signed number, and a long digit run wraps instead of overflowing.
    uint64_t ullValue = 0;
    for (; *p >= '0' && *p <= '9'; ++p) ullValue = ullValue * 10 + static_cast<uint64_t>(*p - '0');
    if (bNegative) ullValue = 0 - ullValue;
    return static_cast<uint32_t>(ullValue);
}
