#include "flash/lock.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "foundation/log.h"
#include "mtd/mtd_device.h"
#include "flash/writer.h"

void FLASH_UnlockChip(const FLASH_LAYOUT_S* pstLayout, const char* pszChipDev) {
    if (!pstLayout || pstLayout->ulFlashType != FLASH_TYPE_NOR) return;

    UniqueFd dev(open(pszChipDev, O_RDWR));
    if (!dev) {
        UPDATE_LOG("failed to open %s, error %s!\n", pszChipDev, std::strerror(errno));
        return;
    }
    mtd_info_user stInfo;
    std::memset(&stInfo, 0, sizeof(stInfo));
    if (ioctl(dev.get(), FLASH_MEMGETINFO, &stInfo) != 0) {
        UPDATE_LOG("failed to get mtd info, error %s\n", std::strerror(errno));
        return;
    }
    erase_info_user stRange{0, stInfo.size};
    if (ioctl(dev.get(), FLASH_MEMUNLOCK, &stRange) != 0) {
        UPDATE_LOG("failed to unlock flash, error %s\n", std::strerror(errno));
        return;
    }
    UPDATE_LOG("unlock flash success!\n");
}

void UPDATE_UnlockFlash() {
    FLASH_UnlockChip(g_pstFlashLayout, FLASH_NOR_CHIP_DEV);
}
