// The flash_eraseall applet: erases a whole MTD device block by block and
// skips the blocks that the driver reports as bad. A NAND block whose erase
// fails is worn out: it is marked bad, so that nandwrite and every later
// erase skip it, and the erase goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fixed_text.h"
#include "flash/applet_io.h"
#include "flash/applets.h"
#include "mtd/mtd_device.h"

namespace {

void ShowProgress(uint32_t ulEraseSize, uint32_t ulStart, uint32_t ulSize) {
    // A device of size 0 has nothing left to erase.
    unsigned uPercent = ulSize != 0
        ? static_cast<unsigned>(static_cast<uint64_t>(ulStart) * 100U / ulSize)
        : 100U;
    char szLine[96];
    text::Format(szLine, sizeof(szLine), "\rErasing %u Kibyte @ %x - %2u%% complete.",
                 static_cast<unsigned>(ulEraseSize / 1024), static_cast<unsigned>(ulStart), uPercent);
    APPLET_ShowProgress(szLine);
}

// Erases one block; on NAND a block the chip fails to erase (EIO) is marked
// bad instead. Any other failure ends the applet.
void EraseBlock(UPDATE_MtdDevice& stDev, uint32_t ulStart, uint32_t ulEraseSize, bool bNand) {
    if (stDev.EraseRange(ulStart, ulEraseSize) == 0) return;
    if (!bNand || errno != EIO) {
        std::fprintf(stderr, "update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(FLASH_MEMERASE),
                     std::strerror(errno));
        std::exit(1);
    }
    APPLET_CheckRequest(stDev.MarkBlockBad(ulStart), FLASH_MEMSETBADBLOCK);
    std::printf("update: \nMarking bad block at 0x%08x: erase failed\n", static_cast<unsigned>(ulStart));
    std::fflush(stdout);
}

}  // namespace

int APPLET_FlashEraseallMain(int iArgc, char** ppszArgv) {
    // A missing operand is a path that cannot be opened.
    const char* pszDev = iArgc > 1 && ppszArgv[1] ? ppszArgv[1] : "";
    bool bCheckBad = true;
    bool bNand = false;

    UPDATE_MtdCharDevice dev(APPLET_Open(pszDev, O_RDWR));
    struct stat stDev {};
    if (fstat(dev.fd(), &stDev) != 0 || !S_ISCHR(stDev.st_mode)) {
        std::fprintf(stderr, "update: %s: not a char device\n", pszDev);
        return 1;
    }

    UPDATE_MTD_INFO_S stInfo{};
    APPLET_CheckRequest(dev.Info(&stInfo), FLASH_MEMGETINFO);
    if (stInfo.ulEraseSize == 0) {
        // Without an erase block size the device cannot be walked block by block.
        std::fprintf(stderr, "update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(FLASH_MEMGETINFO),
                     std::strerror(EINVAL));
        return 1;
    }
    if (stInfo.ulType == FLASH_MTD_TYPE_NAND) bNand = true;

    const uint32_t ulEraseSize = stInfo.ulEraseSize;
    const uint32_t ulSize = stInfo.ulSize;
    uint64_t ullStart = 0;
    for (; ullStart < ulSize; ullStart += ulEraseSize) {
        const uint32_t ulStart = static_cast<uint32_t>(ullStart);
        if (bCheckBad) {
            int iRet = dev.BlockIsBad(ullStart);
            if (iRet > 0) {
                std::printf("update: \nSkipping bad block at 0x%08x\n", static_cast<unsigned>(ulStart));
                std::fflush(stdout);
                continue;
            }
            if (iRet < 0) {
                if (errno == EOPNOTSUPP) {
                    bCheckBad = false;
                    if (bNand) {
                        std::fputs("update: bad block check not available\n", stderr);
                        return 1;
                    }
                } else {
                    std::fprintf(stderr, "update: MEMGETBADBLOCK error (error %s)\n", std::strerror(errno));
                    return 1;
                }
            }
        }
        ShowProgress(ulEraseSize, ulStart, ulSize);
        EraseBlock(dev, ulStart, ulEraseSize, bNand);
    }
    ShowProgress(ulEraseSize, static_cast<uint32_t>(ullStart), ulSize);
    APPLET_ShowProgress("\n");
    return 0;
}
