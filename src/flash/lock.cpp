#include "flash/lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "flash/writer.h"
#include "foundation/log.h"
#include "mtd/mtd_device.h"

void FLASH_UnlockChip(const FLASH_LAYOUT_S* pstLayout, const char* pszChipDev) {
    if (!pstLayout || pstLayout->ulFlashType != FLASH_TYPE_NOR) return;

    std::unique_ptr<UPDATE_MtdDevice> pstDev = UPDATE_OpenMtdDevice(pszChipDev, O_RDWR);
    if (!pstDev) {
        UPDATE_LOG("failed to open %s, error %s!\n", pszChipDev, std::strerror(errno));
        return;
    }
    UPDATE_MTD_INFO_S stInfo{};
    if (pstDev->Info(&stInfo) != 0) {
        UPDATE_LOG("failed to get mtd info, error %s\n", std::strerror(errno));
        return;
    }
    if (pstDev->UnlockRange(0, stInfo.ulSize) != 0) {
        UPDATE_LOG("failed to unlock flash, error %s\n", std::strerror(errno));
        return;
    }
    UPDATE_LOG("unlock flash success!\n");
}

void UPDATE_UnlockFlash() {
    FLASH_UnlockChip(g_pstFlashLayout, FLASH_NOR_CHIP_DEV);
}
