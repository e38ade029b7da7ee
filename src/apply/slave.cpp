#include "apply/engine.h"
#include "entry/log.h"
#include "fetch/progress.h"
#include "flash/layout.h"
#include "flash/writer.h"
#include "package/kinds.h"

namespace {

struct SlaveRow {
    uint32_t ulKinds;        // the main board's kind and the slave kind
    unsigned uMapPos;        // record of the partition map
    FLASH_PART_S FLASH_LAYOUT_S::*pstPart;
    const char* pszHeadline;
    const char* pszFailure;
    uint32_t ulProgress;     // 0: nothing reported after the row
};

const SlaveRow kSlaveRows[] = {
    {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVEKERNEL, FLASH_POS_KERNEL_SLAVE, &FLASH_LAYOUT_S::stSlaveKernel,
     "update slave uImage......\n", "update slave uImage failed.\n", 90},
    {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVEPROGRAM, FLASH_POS_PROGRAM_SLAVE, &FLASH_LAYOUT_S::stSlaveProgram,
     "update slave program......\n", "update slave program failed.\n", 95},
    {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVEUBOOT, FLASH_POS_UBOOT_SLAVE, &FLASH_LAYOUT_S::stSlaveUboot,
     "loading slave u-boot.bin....\n", "update uboot failed.\n", 0},
};

}  // namespace

int UPDATE_UpdateSlave(UPDATE_JOB_S* pstJob) {
    const FLASH_CHIP_PART_S* pstMap = g_pstFlashLayout->pstChipMap;
    for (const auto& row : kSlaveRows) {
        bool bRun = (pstJob->ulUpdateType & row.ulKinds) && pstMap && pstMap[row.uMapPos].ulSize != 0;
        if (bRun) {
            UPDATE_LOG("%s", row.pszHeadline);
            const FLASH_PART_S& stPart = g_pstFlashLayout->*row.pstPart;
            const UPDATE_FILE_S& stFile = pstJob->pstFileStruct->Slot(stPart.ulSlot);
            UPDATE_LOG_FILE("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", stFile.FileName,
                            static_cast<int>(stFile.FileLength), static_cast<int>(stFile.FileOffset),
                            static_cast<int>(stFile.FlashOffset));
            int iRet = UPDATE_WriteFlash(stPart.pszDev, pstJob->pszBinFile, g_pstFlashLayout->ulFlashType,
                                         stFile.FileOffset, stFile.FileLength, stFile.FlashOffset);
            if (iRet != 0) {
                UPDATE_LOG_FILE("%s", row.pszFailure);
                return iRet;
            }
        }
        if (row.ulProgress != 0) UPDATE_ReportRate(row.ulProgress);
    }
    return 0;
}
