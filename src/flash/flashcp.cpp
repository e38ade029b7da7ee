#include "flash/flashcp.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/file_window.h"
#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "flash/applet_io.h"
#include "flash/applets.h"
#include "mtd/mtd_device.h"

namespace {

void ShowUsage(const char* pszProg) {
    std::fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", pszProg);
}

void ShowProgress(const char* pszLabel, uint32_t ulCurrent, uint32_t ulTotal) {
    char szLine[96];
    FLASHCP_FormatProgress(szLine, sizeof(szLine), pszLabel, ulCurrent, ulTotal);
    APPLET_ShowProgress(szLine);
}

[[noreturn]] void EraseFailed(uint64_t ullStart, const char* pszDev, int iErr) {
    std::fprintf(stderr, "update: erase error at 0x%llx on %s (error %s)\n",
                 static_cast<unsigned long long>(ullStart), pszDev, std::strerror(iErr));
    std::exit(1);
}

// Erases the blocks that ulLength bytes from ulFlashOffset touch, one block
// per request.
void EraseBlocks(UPDATE_MtdDevice& stDev, const char* pszDev, uint32_t ulFlashOffset, uint32_t ulLength,
                 uint32_t ulEraseSize) {
    const uint64_t ullBlocks = (static_cast<uint64_t>(ulLength) + ulEraseSize - 1) / ulEraseSize;
    uint64_t ullStart = ulFlashOffset;
    for (uint64_t i = 1; i <= ullBlocks; ++i) {
        ShowProgress("Erasing block", static_cast<uint32_t>(i), static_cast<uint32_t>(ullBlocks));
        // The request carries a 32-bit start: a block past 4 GiB cannot be
        // named, and a wrapped start would erase the head of the device.
        if (ullStart + ulEraseSize > UINT64_C(0x100000000)) EraseFailed(ullStart, pszDev, EINVAL);
        errno = 0;
        if (stDev.EraseRange(static_cast<uint32_t>(ullStart), ulEraseSize) < 0) EraseFailed(ullStart, pszDev, errno);
        ullStart += ulEraseSize;
    }
    APPLET_ShowProgress("\n");
}

}  // namespace

uint32_t FLASHCP_ParseNumber(const char* pszText) {
    unsigned long long ullValue = std::strtoull(pszText, nullptr, 0);
    return ullValue > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullValue);
}

int FLASHCP_ParseArgs(int iArgc, char** ppszArgv, FLASHCP_ARGS_S* pstArgs) {
    *pstArgs = FLASHCP_ARGS_S{0, 0, 0, "", ""};
    optind = 0;  // a full rescan, whatever an earlier parse left behind
    opterr = 0;
    int iOpt;
    while ((iOpt = getopt(iArgc, ppszArgv, ":hg:l:o:")) != -1) {
        switch (iOpt) {
            case 'g': pstArgs->ulFileOffset = FLASHCP_ParseNumber(optarg); break;
            case 'l': pstArgs->ulLength = FLASHCP_ParseNumber(optarg); break;
            case 'o': pstArgs->ulFlashOffset = FLASHCP_ParseNumber(optarg); break;
            default:  // -h, an unknown option, a missing value
                ShowUsage(ppszArgv[0]);
                return 1;
        }
    }
    if (optind < iArgc) pstArgs->pszFile = ppszArgv[optind];
    if (optind + 1 < iArgc) pstArgs->pszDev = ppszArgv[optind + 1];
    return 0;
}

void FLASHCP_FormatProgress(char* pszOut, unsigned uCap, const char* pszLabel, uint32_t ulCurrent,
                            uint32_t ulTotal) {
    uint32_t ulPercent = ulTotal != 0 ? ulCurrent * 100U / ulTotal : ulCurrent * 100U;
    text::Format(pszOut, uCap, "\r%s: %lu/%lu (%u%%) ", pszLabel, static_cast<unsigned long>(ulCurrent),
                 static_cast<unsigned long>(ulTotal), static_cast<unsigned>(ulPercent));
}

uint32_t FLASHCP_WholeFileLength(off_t llFileSize) {
    // Compared as unsigned 64-bit values: UINT32_MAX cast to a 32-bit off_t
    // would be -1, and every size larger than that.
    if (llFileSize <= 0) return 0;
    const auto ullSize = static_cast<uint64_t>(llFileSize);
    return ullSize > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullSize);
}

namespace {

// The image bytes of a pass: from a window of the file where it can be
// mapped, else read into the data buffer. Once a window is refused the rest
// of the pass is read.
class ImageChunks {
public:
    ImageChunks(int iFileFd, const FLASHCP_ARGS_S& stArgs, unsigned char* pucData, bool bMapImage)
        : m_iFd(iFileFd), m_ulFileOffset(stArgs.ulFileOffset), m_pucData(pucData),
          m_ullFileSize(FileSize(iFileFd, bMapImage)), m_window(iFileFd, m_ullFileSize, FLASHCP_MAP_WINDOW_SIZE),
          m_bMapped(m_ullFileSize != 0) {}

    // The ulChunk bytes at ulDone of the range.
    const unsigned char* Get(uint32_t ulDone, uint32_t ulChunk) {
        const uint64_t ullPos = uint64_t{m_ulFileOffset} + ulDone;
        if (m_bMapped) {
            // What a read would find: fewer bytes than asked is a short read.
            if (ullPos + ulChunk > m_ullFileSize) {
                std::fputs("update: short read\n", stderr);
                std::exit(1);
            }
            if (const unsigned char* pucView = m_window.view(ullPos, ulChunk)) return pucView;
            m_bMapped = false;
            APPLET_Seek(m_iFd, static_cast<off_t>(ullPos), SEEK_SET);
        }
        APPLET_ReadFull(m_iFd, m_pucData, ulChunk);
        return m_pucData;
    }

private:
    // The size of a regular file to map, 0 for reading.
    static uint64_t FileSize(int iFd, bool bMapImage) {
        struct stat st {};
        if (!bMapImage || fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
        return static_cast<uint64_t>(st.st_size);
    }

    int m_iFd;
    uint32_t m_ulFileOffset;
    unsigned char* m_pucData;
    uint64_t m_ullFileSize;
    FileWindow m_window;
    bool m_bMapped;
};

}  // namespace

void FLASHCP_WriteAndVerify(int iFileFd, int iDevFd, const FLASHCP_ARGS_S& stArgs,
                            unsigned char* pucData, unsigned char* pucReadBack, bool bMapImage) {
    for (int iPass = 1; iPass <= 2; ++iPass) {
        const char* pszLabel = iPass == 1 ? "Writing kb" : "Verifying kb";
        APPLET_Seek(iFileFd, static_cast<off_t>(stArgs.ulFileOffset), SEEK_SET);
        APPLET_Seek(iDevFd, static_cast<off_t>(stArgs.ulFlashOffset), SEEK_SET);
        ImageChunks image(iFileFd, stArgs, pucData, bMapImage);
        uint32_t ulDone = 0;
        uint32_t ulChunk = FLASHCP_BUF_SIZE;
        for (;;) {
            uint32_t ulRemaining = stArgs.ulLength - ulDone;
            if (ulRemaining == 0) {
                APPLET_ShowProgress("\n");
                break;
            }
            if (ulRemaining < FLASHCP_BUF_SIZE) ulChunk = ulRemaining;
            ShowProgress(pszLabel, ulDone / 1024, stArgs.ulLength / 1024);
            const unsigned char* pucImage = image.Get(ulDone, ulChunk);
            if (iPass == 1) {
                errno = 0;
                ssize_t lWritten = APPLET_WriteFull(iDevFd, pucImage, ulChunk);
                if (lWritten != static_cast<ssize_t>(ulChunk)) {
                    std::fprintf(stderr, "update: write error at 0x%lx on %s, write returned %d (error %s)\n",
                                 static_cast<unsigned long>(ulDone), stArgs.pszDev,
                                 static_cast<int>(lWritten), std::strerror(errno));
                    std::exit(1);
                }
            } else {
                APPLET_ReadFull(iDevFd, pucReadBack, ulChunk);
                if (std::memcmp(pucImage, pucReadBack, ulChunk) != 0) {
                    std::fprintf(stderr, "update: verification mismatch at 0x%lx\n",
                                 static_cast<unsigned long>(ulDone));
                    std::exit(1);
                }
            }
            ulDone += ulChunk;
        }
    }
}

int APPLET_FlashcpMain(int iArgc, char** ppszArgv) {
    // Page-aligned, as the MTD driver and the page cache copy fastest.
    PageBuffer data = APPLET_PageBuffer(FLASHCP_BUF_SIZE);
    PageBuffer readBack = APPLET_PageBuffer(FLASHCP_BUF_SIZE);

    FLASHCP_ARGS_S stArgs;
    if (FLASHCP_ParseArgs(iArgc, ppszArgv, &stArgs) != 0) return 1;

    UniqueFd file(APPLET_Open(stArgs.pszFile, O_RDONLY));
    struct stat stFile {};
    if (fstat(file.get(), &stFile) != 0) {
        std::fprintf(stderr, "update: can't open '%s' (error %s)\n", stArgs.pszFile, std::strerror(errno));
        return 1;
    }

    UPDATE_MtdCharDevice dev(APPLET_Open(stArgs.pszDev, O_RDWR | O_SYNC));
    UPDATE_MTD_INFO_S stInfo{};
    // A device without an erase block size cannot be erased block by block.
    if (dev.Info(&stInfo) != 0 || stInfo.ulEraseSize == 0) {
        std::fprintf(stderr, "update: %s is not a MTD flash device\n", stArgs.pszDev);
        return 1;
    }

    if (stArgs.ulLength == 0) {
        stArgs.ulLength = FLASHCP_WholeFileLength(stFile.st_size);
    }

    EraseBlocks(dev, stArgs.pszDev, stArgs.ulFlashOffset, stArgs.ulLength, stInfo.ulEraseSize);
    FLASHCP_WriteAndVerify(file.get(), dev.fd(), stArgs, data.data(), readBack.data());
    return 0;
}
