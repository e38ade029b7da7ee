#include "flash/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bootenv/nvram.h"
#include "common/fixed_text.h"
#include "foundation/log.h"
#include "foundation/run_context.h"
#include "foundation/shell.h"
#include "foundation/status_json.h"
#include "flash/partition.h"
#include "flash/probes.h"

namespace {

// Compared by string; a null layout device matches nothing.
bool IsPart(const char* pszDev, const FLASH_PART_S& stPart) {
    return stPart.pszDev != nullptr && std::strcmp(pszDev, stPart.pszDev) == 0;
}

struct Targets {
    bool bConfig = false;
    bool bUboot = false;
    bool bTvConfig = false;
    bool bProgramOrActivex = false;
};

Targets WhichPart(const FLASH_LAYOUT_S* pstLayout, const char* pszDev) {
    Targets t;
    if (!pstLayout) return t;
    t.bConfig = IsPart(pszDev, pstLayout->stConfig);
    t.bUboot = IsPart(pszDev, pstLayout->stUboot);
    t.bTvConfig = IsPart(pszDev, pstLayout->stTvConfig);
    t.bProgramOrActivex = IsPart(pszDev, pstLayout->stProgram) || IsPart(pszDev, pstLayout->stActivex);
    return t;
}

// The command runner splits at blanks and tabs and knows no quoting: a word
// holding one would reach the program as several.
bool IsOneWord(const char* pszText) {
    return pszText != nullptr && pszText[0] != '\0' && std::strpbrk(pszText, " \t") == nullptr;
}

void ClearPlan(FLASH_WRITE_PLAN_S* pstPlan, uint32_t ulKind) {
    std::memset(pstPlan, 0, sizeof(*pstPlan));
    pstPlan->ulKind = ulKind;
}

unsigned long Lu(uint32_t ulValue) { return static_cast<unsigned long>(ulValue); }

bool FormatFlashcp(char* pszOut, const char* pszTool, uint32_t ulFileOffset, uint32_t ulFileLength,
                   uint32_t ulFlashOffset, const char* pszFile, const char* pszTarget) {
    return text::Format(pszOut, UPDATE_PATH_LEN, "%s flashcp -g %lu -l %lu -o %lu %s %s", pszTool,
                        Lu(ulFileOffset), Lu(ulFileLength), Lu(ulFlashOffset), pszFile, pszTarget);
}

bool FormatErase(char* pszOut, const char* pszTool, const char* pszDev) {
    return text::Format(pszOut, UPDATE_PATH_LEN, "%s flash_eraseall %s", pszTool, pszDev);
}

bool SetReadBack(FLASH_WRITE_PLAN_S* pstPlan, const char* pszDev, uint64_t ullDevOffset, const char* pszFile,
                 uint32_t ulFileOffset, uint32_t ulFileLength) {
    pstPlan->bReadBack = text::Copy(pstPlan->szReadBackDev, pszDev) && text::Copy(pstPlan->szReadBackFile, pszFile);
    pstPlan->ullReadBackDevOffset = ullDevOffset;
    pstPlan->ulReadBackOffset = ulFileOffset;
    pstPlan->ulReadBackLength = ulFileLength;
    return pstPlan->bReadBack;
}

bool FormatNandwrite(FLASH_WRITE_PLAN_S* pstPlan, bool bProgramLike, const char* pszDev, uint32_t ulFileOffset,
                     uint32_t ulFileLength, const char* pszFile) {
    return SetReadBack(pstPlan, pszDev, 0, pszFile, ulFileOffset, ulFileLength) &&
           text::Format(pstPlan->szWriteCmd, UPDATE_PATH_LEN, "/usr/sbin/nandwrite %s %s -g %lu -l %lu -m %s",
                        bProgramLike ? "-o" : "-p", pszDev, Lu(ulFileOffset), Lu(ulFileLength), pszFile);
}

// One write attempt of a NAND plan: the write command, then the read-back.
// 0 when the partition holds the image; else non-zero, with *pbWrongData set
// when the command succeeded but the read-back did not, and *pullDiffersAt
// the image byte that differs (~0 when the device could not be read).
int NandAttempt(const FLASH_WRITE_PLAN_S& stPlan, const FLASH_WRITE_OPS_S& stOps, bool* pbWrongData,
                uint64_t* pullDiffersAt) {
    *pbWrongData = false;
    *pullDiffersAt = ~uint64_t{0};
    UPDATE_StatusStep(UPDATE_PHASE_WRITING);
    int iRet = UPDATE_ExecCmd(stPlan.szWriteCmd);
    if (iRet != 0 || !stPlan.bReadBack || !stOps.pfnReadBack) return iRet;
    UPDATE_StatusStep(UPDATE_PHASE_READ_BACK);
    uint64_t ullAt = 0;
    int iBack = stOps.pfnReadBack(stPlan.szReadBackDev, stPlan.szReadBackFile, stPlan.ulReadBackOffset,
                                  stPlan.ulReadBackLength, &ullAt);
    if (iBack == FLASH_READBACK_SAME) return 0;
    if (iBack == FLASH_READBACK_DIFFERS) {
        UPDATE_LOG("NAND flash read back differs from the image at byte %llu.\n",
                   static_cast<unsigned long long>(ullAt));
        *pullDiffersAt = ullAt;
    } else {
        UPDATE_LOG("NAND flash read back failed.\n");
    }
    *pbWrongData = true;
    return 1;
}

// The one new planning of a checked row: blocks went bad while it was being
// written (an erase the chip failed, a block that kept reading back wrong).
// nandwrite skips bad blocks, so the row's commands stand as long as the
// image still fits the partition around them. 0, or -1 when it does not.
int ReplanAroundNewBadBlocks(const FLASH_WRITE_PLAN_S& stPlan, const FLASH_WRITE_OPS_S& stOps) {
    if (!stOps.pfnUsableBytes || !stPlan.bReadBack || stPlan.szWriteCmd[0] == '\0') return 0;
    uint64_t ullUsable = stOps.pfnUsableBytes(stPlan.szReadBackDev);
    if (stPlan.ulReadBackLength <= ullUsable) return 0;
    UPDATE_LOG("the image of %lu bytes no longer fits %s around its bad blocks (%llu bytes usable).\n",
               static_cast<unsigned long>(stPlan.ulReadBackLength), stPlan.szReadBackDev,
               static_cast<unsigned long long>(ullUsable));
    return -1;
}

int EraseOnce(const FLASH_WRITE_PLAN_S& stPlan, const FLASH_WRITE_OPS_S& stOps) {
    UPDATE_LOG("%s\n", stPlan.szEraseCmd);
    int iRet = UPDATE_ExecCmd(stPlan.szEraseCmd);
    if (iRet != 0) {
        UPDATE_LOG_FILE("Erase flash failed, err=%d\n", iRet);
        UPDATE_LOG("Erase flash failed.\n");
        return iRet;
    }
    return ReplanAroundNewBadBlocks(stPlan, stOps);
}

// Tracks the block a read-back found wrong: the same block wrong again
// after the partition was erased and written anew is worn out. One such
// block is retired per write: blocks going wrong one after the other point
// to a fault other than wear (the driver, the memory), which marking would
// only spread over the chip.
class WornBlockWatch {
public:
    // After a read-back that differs at the image byte ullAt: 1 when its
    // block was marked bad, 0 when not (yet), -1 when marking it failed.
    int Differs(const FLASH_WRITE_PLAN_S& stPlan, const FLASH_WRITE_OPS_S& stOps, uint64_t ullAt) {
        if (m_bRetired || !stOps.pfnBlockOfImageByte || !stOps.pfnMarkBad || ullAt == ~uint64_t{0}) return 0;
        int64_t llBlock = stOps.pfnBlockOfImageByte(stPlan.szReadBackDev, ullAt);
        bool bAgain = llBlock >= 0 && llBlock == m_llLast;
        m_llLast = llBlock;
        if (!bAgain) return 0;
        m_llLast = -1;
        if (stOps.pfnMarkBad(stPlan.szReadBackDev, static_cast<uint64_t>(llBlock)) != 0) {
            UPDATE_LOG("NAND flash block 0x%llx of %s reads back wrong again and cannot be marked bad.\n",
                       static_cast<unsigned long long>(llBlock), stPlan.szReadBackDev);
            return -1;
        }
        UPDATE_LOG("NAND flash block 0x%llx of %s reads back wrong again, marked bad.\n",
                   static_cast<unsigned long long>(llBlock), stPlan.szReadBackDev);
        m_bRetired = true;
        return 1;
    }

private:
    int64_t m_llLast = -1;
    bool m_bRetired = false;
};

// Runs the write up to ten times, one second apart. On NAND a write that
// left wrong data behind is followed by a new erase: written pages cannot be
// written again over it.
int RunWriteAttempts(const FLASH_WRITE_PLAN_S& stPlan, bool bNor, const FLASH_WRITE_OPS_S& stOps) {
    bool bEraseFirst = false;
    WornBlockWatch stWorn;
    for (unsigned uTry = 0; uTry < FLASH_WRITE_ATTEMPTS; ++uTry) {
        if (bEraseFirst && stPlan.szEraseCmd[0] != '\0') {
            int iErase = EraseOnce(stPlan, stOps);
            if (iErase != 0) return iErase;
        }
        uint64_t ullDiffersAt = 0;
        int iRet = bNor ? UPDATE_ExecCmd(stPlan.szWriteCmd) : NandAttempt(stPlan, stOps, &bEraseFirst, &ullDiffersAt);
        if (iRet == 0) return 0;
        if (bEraseFirst && stPlan.szEraseCmd[0] != '\0' && stWorn.Differs(stPlan, stOps, ullDiffersAt) < 0) return -1;
        if (bNor) {
            UPDATE_LOG("NOR flash write failed[%d] error [%d]\n", static_cast<int>(uTry), iRet);
        } else {
            UPDATE_LOG("NAND flash write failed[%d].\n", static_cast<int>(uTry));
        }
        if (uTry + 1 == FLASH_WRITE_ATTEMPTS) {
            if (bNor) {
                UPDATE_LOG("NOR flash write final failed.\n");
            } else {
                UPDATE_LOG("NAND flash write final failed.\n");
            }
            return -1;
        }
        UPDATE_Run().stPlatform.pfnSleepMs(1000);
    }
    return -1;
}

// The boot loader partition already holds the image.
bool ImageInPlace(const FLASH_WRITE_PLAN_S& stPlan, const FLASH_WRITE_OPS_S& stOps) {
    if (!stPlan.bKeepWhenInPlace || !stPlan.bReadBack || !stOps.pfnImageInPlace) return false;
    uint64_t ullAt = 0;
    return stOps.pfnImageInPlace(stPlan.szReadBackDev, stPlan.ullReadBackDevOffset, stPlan.szReadBackFile,
                                 stPlan.ulReadBackOffset, stPlan.ulReadBackLength, &ullAt) == FLASH_READBACK_SAME;
}

// Reads back from the start of an MTD partition (bad blocks skipped) or of a
// UBI volume.
int ReadBackFromStart(const char* pszDev, const char* pszFile, uint32_t ulFileOffset, uint32_t ulLength,
                      uint64_t* pullAt) {
    return FLASH_ReadBackImage(pszDev, 0, pszFile, ulFileOffset, ulLength, pullAt);
}

const FLASH_WRITE_OPS_S kSystemOps = {SetEnvToFlash,       ReadBackFromStart,      FLASH_ReadBackImage,
                                      FLASH_UsableBytesOf, FLASH_BlockOfImageByte, FLASH_MarkBadBlock};

int PlanFailed(const char* pszDev, const char* pszFile) {
    UPDATE_LOG("Invalid flash write request, mtd:%s file:%s\n", pszDev ? pszDev : "", pszFile ? pszFile : "");
    return -1;
}

}  // namespace

int FLASH_PlanWrite(const FLASH_LAYOUT_S* pstLayout, const FLASH_ROOT_FS_S& stRoot, const char* pszDev,
                    const char* pszFile, uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulFileLength,
                    uint32_t ulFlashOffset, FLASH_WRITE_PLAN_S* pstPlan) {
    if (!IsOneWord(pszDev) || !IsOneWord(pszFile)) return -1;
    const Targets t = WhichPart(pstLayout, pszDev);
    const bool bUbiEra = stRoot.iYaffs2 != 0 && stRoot.iJffs2 != 0 && stRoot.iSquashfs != 0;
    const bool bProgramLike = stRoot.iYaffs2 == 0 && t.bProgramOrActivex;
    const bool bBootLike = bUbiEra && (t.bUboot || t.bTvConfig);

    if (ulFlashType == FLASH_TYPE_NOR) {
        ClearPlan(pstPlan, FLASH_PLAN_NOR);
        bool bOk = t.bConfig ? FormatErase(pstPlan->szWriteCmd, UPDATE_BUSYBOX_PATH, pszDev)
                             : FormatFlashcp(pstPlan->szWriteCmd, UPDATE_BUSYBOX_PATH, ulFileOffset,
                                             ulFileLength, ulFlashOffset, pszFile, FLASH_NOR_CHIP_DEV) &&
                                   SetReadBack(pstPlan, FLASH_NOR_CHIP_DEV, ulFlashOffset, pszFile, ulFileOffset,
                                               ulFileLength);
        pstPlan->bKeepWhenInPlace = t.bUboot;
        return bOk ? 0 : -1;
    }

    if (t.bConfig && bUbiEra) {
        ClearPlan(pstPlan, FLASH_PLAN_WIPE_RUNTIME);
        return 0;
    }
    if (bBootLike && t.bTvConfig) {
        // The MTD under the volume carries the UBI headers: erasing it would
        // destroy the UBI device, and ubiupdatevol replaces the contents itself.
        ClearPlan(pstPlan, FLASH_PLAN_UBI_VOLUME);
        pstPlan->pszConsoleMark = "MTD_BOOTLOAD";
        pstPlan->bSetSyncMmap = true;
        bool bOk = text::Format(pstPlan->szWriteCmd, UPDATE_PATH_LEN, "/usr/sbin/ubiupdatevol %s --skip %lu -s %lu %s",
                                FLASH_UBI_VOLUME_DEV, Lu(ulFileOffset), Lu(ulFileLength), pszFile) &&
                   SetReadBack(pstPlan, FLASH_UBI_VOLUME_DEV, 0, pszFile, ulFileOffset, ulFileLength);
        return bOk ? 0 : -1;
    }
    ClearPlan(pstPlan, FLASH_PLAN_NAND);
    if (!FormatErase(pstPlan->szEraseCmd, UPDATE_BUSYBOX_PATH, pszDev)) return -1;
    if (t.bConfig) return 0;

    bool bOk;
    if (bBootLike && t.bUboot) {
        // The boot loader's writer puts the image at the start of its
        // partition: read back like any NAND image.
        bOk = text::Format(pstPlan->szWriteCmd, UPDATE_PATH_LEN, "/usr/sbin/nandwrite_mboot -g %lu -l %lu -m %s",
                           Lu(ulFileOffset), Lu(ulFileLength), pszFile) &&
              SetReadBack(pstPlan, pszDev, 0, pszFile, ulFileOffset, ulFileLength);
        pstPlan->pszConsoleMark = "MTD_BOOTLOAD";
    } else {
        bOk = FormatNandwrite(pstPlan, bProgramLike, pszDev, ulFileOffset, ulFileLength, pszFile);
        if (bProgramLike) pstPlan->pszConsoleMark = "MTD_PROGRAM";
    }
    pstPlan->bSetSyncMmap = bUbiEra && t.bTvConfig;
    pstPlan->bKeepWhenInPlace = t.bUboot;
    return bOk ? 0 : -1;
}

int FLASH_PlanWriteDirect(const FLASH_LAYOUT_S* pstLayout, const char* pszDev, const char* pszFile,
                          uint32_t ulFlashType, uint32_t ulFileOffset, uint32_t ulFileLength,
                          uint32_t ulFlashOffset, FLASH_WRITE_PLAN_S* pstPlan) {
    if (!IsOneWord(pszDev) || !IsOneWord(pszFile)) return -1;
    const Targets t = WhichPart(pstLayout, pszDev);

    if (ulFlashType == FLASH_TYPE_NOR) {
        ClearPlan(pstPlan, FLASH_PLAN_NOR);
        bool bOk = t.bConfig ? FormatErase(pstPlan->szWriteCmd, FLASH_SYSTEM_BUSYBOX, pszDev)
                             : FormatFlashcp(pstPlan->szWriteCmd, FLASH_SYSTEM_BUSYBOX, ulFileOffset,
                                             ulFileLength, ulFlashOffset, pszFile, pszDev);
        return bOk ? 0 : -1;
    }

    ClearPlan(pstPlan, FLASH_PLAN_NAND);
    if (!FormatErase(pstPlan->szEraseCmd, FLASH_SYSTEM_BUSYBOX, pszDev)) return -1;
    if (t.bConfig) return 0;
    pstPlan->bKeepWhenInPlace = t.bUboot;
    return FormatNandwrite(pstPlan, t.bProgramOrActivex, pszDev, ulFileOffset, ulFileLength, pszFile)
               ? 0
               : -1;
}

int FLASH_RunWritePlan(const FLASH_WRITE_PLAN_S& stPlan, const FLASH_WRITE_OPS_S& stOps) {
    switch (stPlan.ulKind) {
        case FLASH_PLAN_WIPE_RUNTIME:
            (void)UPDATE_ShellCmd(FLASH_RUNTIME_WIPE_CMD);
            UPDATE_LOG("rm -rf /var/runtime/*.\n");
            return 0;

        case FLASH_PLAN_NOR:
            if (ImageInPlace(stPlan, stOps)) {
                UPDATE_LOG_FILE("boot loader unchanged, not written\n");
                return 0;
            }
            UPDATE_LOG("%s\n", stPlan.szWriteCmd);
            if (RunWriteAttempts(stPlan, true, stOps) != 0) return -1;
            break;

        case FLASH_PLAN_NAND:
        case FLASH_PLAN_UBI_VOLUME: {
            if (ImageInPlace(stPlan, stOps)) {
                UPDATE_LOG_FILE("boot loader unchanged, not written\n");
                return 0;
            }
            int iRet = stPlan.szEraseCmd[0] != '\0' ? EraseOnce(stPlan, stOps) : 0;
            if (iRet != 0) return iRet;
            if (stPlan.szWriteCmd[0] != '\0') {
                if (stPlan.pszConsoleMark) {
                    std::fputs(stPlan.pszConsoleMark, stdout);
                    std::fflush(stdout);
                }
                UPDATE_LOG("%s\n", stPlan.szWriteCmd);
                iRet = RunWriteAttempts(stPlan, false, stOps);
                if (iRet != 0) return iRet;
                if (stPlan.bSetSyncMmap) {
                    NVRAM_PARA_S stPara;
                    NVRAM_FillPara(&stPara, "sync_mmap", "1");
                    (void)stOps.pfnSetEnv(&stPara);
                }
            }
            break;
        }

        default:
            return -1;
    }
    UPDATE_LOG("Write flash over.\n");
    return 0;
}

int UPDATE_WriteFlashPlan(const char* pszDev, const FLASH_WRITE_PLAN_S& stPlan) {
    UPDATE_LOG("Begin write flash, mtd:%s\n", pszDev ? pszDev : "");
    const FLASH_WRITE_OPS_S* pstOps = UPDATE_Run().pstFlashWriteOps;
    return FLASH_RunWritePlan(stPlan, pstOps ? *pstOps : kSystemOps);
}

int UPDATE_WriteFlash(const char* pszDev, const char* pszFile, uint32_t ulFlashType, uint32_t ulFileOffset,
                      uint32_t ulFileLength, uint32_t ulFlashOffset) {
    const FLASH_ROOT_FS_S stRoot = {UPDATE_IsRootYaffs2(), UPDATE_IsRootJffs2(), UPDATE_IsRootSquashfs()};
    FLASH_WRITE_PLAN_S stPlan;
    if (FLASH_PlanWrite(g_pstFlashLayout, stRoot, pszDev, pszFile, ulFlashType, ulFileOffset, ulFileLength,
                        ulFlashOffset, &stPlan) != 0) {
        UPDATE_LOG("Begin write flash, mtd:%s\n", pszDev ? pszDev : "");
        return PlanFailed(pszDev, pszFile);
    }
    return UPDATE_WriteFlashPlan(pszDev, stPlan);
}

int UPDATE_WriteFlashDirect(const char* pszDev, const char* pszFile, uint32_t ulFlashType,
                            uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset) {
    FLASH_WRITE_PLAN_S stPlan;
    if (FLASH_PlanWriteDirect(g_pstFlashLayout, pszDev, pszFile, ulFlashType, ulFileOffset, ulFileLength,
                              ulFlashOffset, &stPlan) != 0) {
        UPDATE_LOG("Begin write flash, mtd:%s\n", pszDev ? pszDev : "");
        return PlanFailed(pszDev, pszFile);
    }
    return UPDATE_WriteFlashPlan(pszDev, stPlan);
}

int32_t UPDATE_GetFileSize(const char* pszPath) {
    struct stat stFile {};
    // A size the 32-bit result cannot hold is no size: cut, a 4 GiB + 1
    // file would measure 1 byte.
    if (stat(pszPath, &stFile) != 0 || stFile.st_size > INT32_MAX) return -1;
    return static_cast<int32_t>(stFile.st_size);
}
