#include "apply/write_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/fixed_text.h"
#include "foundation/work_paths.h"
#include "foundation/log.h"
#include "foundation/status_json.h"
#include "foundation/shell.h"
#include "flash/probes.h"
#include "board/kinds.h"

namespace {

// In the run's working directory, which nobody else can enter.
constexpr const char* kAliasFormat = "%s/updpkg.%ld";

using Fault = UPDATE_FAULT_S;

int Refuse(Fault* pstFault, const char* pszRow, const char* pszFmt, ...) __attribute__((format(printf, 3, 4)));
int Refuse(Fault* pstFault, const char* pszRow, const char* pszFmt, ...) {
    char szReason[UPDATE_PLAN_REASON_LEN];
    va_list ap;
    va_start(ap, pszFmt);
    if (std::vsnprintf(szReason, sizeof(szReason), pszFmt, ap) < 0) szReason[0] = '\0';
    va_end(ap);
    pstFault->Set(-1, "%s", szReason);
    return pstFault->AddContext("%s", pszRow);
}

const FLASH_DEV_FACTS_S* FindFacts(const UPDATE_PLAN_INPUT_S& stIn, const char* pszDev) {
    for (unsigned i = 0; i < stIn.uDevNum; ++i) {
        const FLASH_DEV_FACTS_S& st = stIn.pstDevs[i];
        if (st.pszDev && pszDev && std::strcmp(st.pszDev, pszDev) == 0) return &st;
    }
    return nullptr;
}

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Every command line of the plan as the command runner will take it.
int CheckWords(const FLASH_WRITE_PLAN_S& stWrite, const char* pszRow, Fault* pstFault) {
    for (const char* pszCmd : {stWrite.szEraseCmd, stWrite.szWriteCmd}) {
        if (pszCmd[0] != '\0' && !UPDATE_ExecCmdFits(pszCmd)) {
            return Refuse(pstFault, pszRow, "the command line \"%s\" exceeds what the command runner takes", pszCmd);
        }
    }
    return 0;
}

// A NAND image goes to the start of its partition; nandwrite skips bad blocks.
int CheckNandFit(const FLASH_DEV_FACTS_S* pstFacts, const char* pszDev, uint32_t ulLength, const char* pszRow,
                 Fault* pstFault) {
    if (!pstFacts || !pstFacts->bKnown) {
        return Refuse(pstFault, pszRow, "%s does not answer as a flash partition", pszDev);
    }
    uint64_t ullUsable = FLASH_UsableBytes(*pstFacts);
    if (ulLength > ullUsable) {
        return Refuse(pstFault, pszRow,
                      "the image of %lu bytes does not fit %s: %llu bytes, %lu bad blocks, %llu usable",
                      static_cast<unsigned long>(ulLength), pszDev, Ull(pstFacts->ullSize),
                      static_cast<unsigned long>(pstFacts->ulBadBlocks), Ull(ullUsable));
    }
    return 0;
}

// ubiupdatevol fills the volume, which is smaller than the MTD under it
// (UBI keeps its headers and spare blocks there).
int CheckVolumeFit(const FLASH_DEV_FACTS_S* pstFacts, uint32_t ulLength, const char* pszRow, Fault* pstFault) {
    if (!pstFacts || !pstFacts->bKnown) {
        return Refuse(pstFault, pszRow, "%s does not answer as a UBI volume", FLASH_UBI_VOLUME_DEV);
    }
    if (ulLength > pstFacts->ullSize) {
        return Refuse(pstFault, pszRow, "the image of %lu bytes does not fit the UBI volume %s (%llu bytes)",
                      static_cast<unsigned long>(ulLength), FLASH_UBI_VOLUME_DEV, Ull(pstFacts->ullSize));
    }
    return 0;
}

// Erasing an MTD partition under an attached UBI device wipes the UBI
// headers: the device would not attach again.
int CheckNoUbiErased(const FLASH_DEV_FACTS_S* pstFacts, const FLASH_WRITE_PLAN_S& stWrite, const char* pszRow,
                     Fault* pstFault) {
    const bool bErases = stWrite.szEraseCmd[0] != '\0' ||
                         (stWrite.ulKind == FLASH_PLAN_NOR && std::strstr(stWrite.szWriteCmd, " flash_eraseall "));
    if (!bErases || !pstFacts || !pstFacts->bUbiAttached) return 0;
    return Refuse(pstFault, pszRow, "%s carries the attached UBI device ubi%lu and is not erased", pstFacts->pszDev,
                  static_cast<unsigned long>(pstFacts->ulUbiNum));
}

// A NOR image goes to its flash offset of the whole chip, which must lie in
// the partition's range of the board's map.
int CheckNorFit(const UPDATE_PLAN_INPUT_S& stIn, const UPDATE_PLAN_ROW_DEF_S& stDef, const UPDATE_FILE_S& stFile,
                Fault* pstFault) {
    const FLASH_DEV_FACTS_S* pstChip = FindFacts(stIn, FLASH_NOR_CHIP_DEV);
    if (!pstChip || !pstChip->bKnown) {
        return Refuse(pstFault, stDef.pszName, "%s does not answer as a flash device", FLASH_NOR_CHIP_DEV);
    }
    const FLASH_CHIP_PART_S* pstMap = stIn.pstLayout->pstChipMap;
    const FLASH_CHIP_PART_S* pstRec = pstMap ? &pstMap[stDef.pstKindPart->eMapPos] : nullptr;
    if (!pstRec || pstRec->ulSize == 0) {
        return Refuse(pstFault, stDef.pszName, "the board's flash map has no such partition");
    }
    uint64_t ullStart = stFile.FlashOffset;
    uint64_t ullEnd = ullStart + stFile.FileLength;
    uint64_t ullPartEnd = uint64_t{pstRec->ulOffset} + pstRec->ulSize;
    if (ullStart < pstRec->ulOffset || ullEnd > ullPartEnd) {
        return Refuse(pstFault, stDef.pszName,
                      "flash range 0x%llx..0x%llx lies outside the partition \"%.*s\" at 0x%llx..0x%llx",
                      Ull(ullStart), Ull(ullEnd), static_cast<int>(FLASH_PART_NAME_LEN), pstRec->szPartName,
                      Ull(pstRec->ulOffset), Ull(ullPartEnd));
    }
    if (ullEnd > pstChip->ullSize) {
        return Refuse(pstFault, stDef.pszName, "flash range 0x%llx..0x%llx lies beyond the end of %s (0x%llx)",
                      Ull(ullStart), Ull(ullEnd), FLASH_NOR_CHIP_DEV, Ull(pstChip->ullSize));
    }
    return 0;
}

// The row's member lies in the payload, inside the file, and shares no byte
// with another member: the header is not covered by the payload CRC.
int CheckMemberPlace(const UPDATE_PLAN_INPUT_S& stIn, uint32_t ulSlot, const char* pszRow, Fault* pstFault) {
    const UPDATE_FILE_S& stFile = stIn.pstTable->Slot(ulSlot);
    const auto ulOffset = static_cast<unsigned long>(stFile.FileOffset);
    const auto ulLength = static_cast<unsigned long>(stFile.FileLength);
    uint32_t ulOther = 0;
    switch (UPDATE_CheckMemberPlace(*stIn.pstTable, ulSlot, stIn.ullFileSize, &ulOther)) {
        case UPDATE_MEMBER_OK:
            return 0;
        case UPDATE_MEMBER_PAST_END:
            return Refuse(pstFault, pszRow, "the image at offset %lu, length %lu runs past the end of the package (%llu bytes)",
                          ulOffset, ulLength, Ull(stIn.ullFileSize));
        case UPDATE_MEMBER_IN_HEAD:
            return Refuse(pstFault, pszRow,
                          "the image at offset %lu lies inside the header or the descriptor table (images begin at %llu)",
                          ulOffset, Ull(UPDATE_PayloadStart(*stIn.pstTable)));
        case UPDATE_MEMBER_OVERLAP:
            return Refuse(pstFault, pszRow, "the image at offset %lu, length %lu overlaps the member at slot %lu",
                          ulOffset, ulLength, static_cast<unsigned long>(ulOther));
    }
    return -1;
}

// Something of the pass reaches the device: a row with its image, or the
// customization archive's stores.
bool PassHasWork(const UPDATE_WRITE_PLAN_S& stPlan) {
    for (const UPDATE_PLAN_ROW_S& stRow : stPlan.astRow) {
        if (stRow.bRuns && !stRow.bAbsent) return true;
    }
    return false;
}

// The customization archive: applied by every pass without the boot loader
// when the package carries one.
int PlanStoreRow(const UPDATE_PLAN_INPUT_S& stIn, UPDATE_PLAN_ROW_S* pstRow, Fault* pstFault) {
    pstRow->bRuns = 1;
    pstRow->stFile = stIn.pstTable->Slot(UPDATE_OemSlot(*stIn.pstLayout));
    if (pstRow->stFile.FileLength == 0) {
        pstRow->bAbsent = 1;
        return 0;
    }
    return CheckMemberPlace(stIn, UPDATE_OemSlot(*stIn.pstLayout), g_astPlanRows[UPDATE_ROW_CUSTOM].pszName,
                            pstFault);
}

int PlanRow(const UPDATE_PLAN_INPUT_S& stIn, UPDATE_PLAN_ROW_E eRow, UPDATE_PLAN_ROW_S* pstRow, Fault* pstFault) {
    const UPDATE_PLAN_ROW_DEF_S& stDef = g_astPlanRows[eRow];
    const FLASH_PART_S& stPart = stIn.pstLayout->*stDef.pstKindPart->pstPart;
    pstRow->bRuns = 1;
    pstRow->pszDev = stPart.pszDev;
    pstRow->stFile = stIn.pstTable->Slot(stPart.ulSlot);
    const UPDATE_FILE_S& stFile = pstRow->stFile;

    if (!stDef.bEraseOnly()) {
        if (stFile.FileLength == 0) {
            // Under "all" a partial package leaves the partition alone; a kind
            // asked for on its own must be in the package.
            if ((stIn.ulPassKinds & ~uint32_t{UPDATE_TYPE_UPDATE}) == stDef.ulKind) {
                return Refuse(pstFault, stDef.pszName, "the package has no such image (descriptor %lu is empty)",
                              static_cast<unsigned long>(stPart.ulSlot));
            }
            pstRow->bAbsent = 1;
            return 0;
        }
        if (CheckMemberPlace(stIn, stPart.ulSlot, stDef.pszName, pstFault) != 0) return -1;
    }
    if (!stPart.pszDev) return Refuse(pstFault, stDef.pszName, "the board has no such partition");
    if (FLASH_PlanWrite(stIn.pstLayout, stIn.stRoot, stPart.pszDev, stIn.pszFile, stIn.pstLayout->ulFlashType,
                        stFile.FileOffset, stFile.FileLength, stFile.FlashOffset, &pstRow->stWrite) != 0) {
        return Refuse(pstFault, stDef.pszName, "no command line can name %s and the package path \"%s\"",
                      stPart.pszDev, stIn.pszFile);
    }
    if (CheckWords(pstRow->stWrite, stDef.pszName, pstFault) != 0) return -1;
    if (CheckNoUbiErased(FindFacts(stIn, stPart.pszDev), pstRow->stWrite, stDef.pszName, pstFault) != 0) return -1;
    if (stDef.bEraseOnly()) return 0;
    if (pstRow->stWrite.ulKind == FLASH_PLAN_NOR) return CheckNorFit(stIn, stDef, stFile, pstFault);
    if (pstRow->stWrite.ulKind == FLASH_PLAN_UBI_VOLUME) {
        return CheckVolumeFit(FindFacts(stIn, FLASH_UBI_VOLUME_DEV), stFile.FileLength, stDef.pszName, pstFault);
    }
    return CheckNandFit(FindFacts(stIn, stPart.pszDev), stPart.pszDev, stFile.FileLength, stDef.pszName, pstFault);
}

bool IsOneShortWord(const char* pszPath) {
    return pszPath[0] != '\0' && std::strpbrk(pszPath, " \t") == nullptr &&
           std::strlen(pszPath) < UPDATE_EXEC_ARG_LEN;
}

void AliasName(char* pszOut, std::size_t ulCap) {
    text::Format(pszOut, ulCap, kAliasFormat, UPDATE_WorkPaths().szDir, static_cast<long>(getpid()));
}

// The one form of a plan refusal's line.
int LogFault(const Fault& stFault) {
    UPDATE_LOG("write plan check failed, %s\n", stFault.Text());
    return -1;
}

bool CanRun(const char* pszProgram) { return access(pszProgram, X_OK) == 0; }

// The first word of a command line, the program it runs.
void FirstWord(const char* pszCmd, char* pszOut, std::size_t ulCap) {
    std::size_t n = std::strcspn(pszCmd, " \t");
    if (n >= ulCap) n = ulCap - 1;
    std::memcpy(pszOut, pszCmd, n);
    pszOut[n] = '\0';
}

// The programs a plan runs exist and are executable. The packaged tool's
// place /tmp/busybox is skipped when it is provided only later.
int CheckPrograms(const FLASH_WRITE_PLAN_S& stWrite, bool bSkipTool, const char* pszRow) {
    for (const char* pszCmd : {stWrite.szEraseCmd, stWrite.szWriteCmd}) {
        if (pszCmd[0] == '\0') continue;
        char szProgram[UPDATE_PATH_LEN];
        FirstWord(pszCmd, szProgram, sizeof(szProgram));
        if (bSkipTool && std::strcmp(szProgram, UPDATE_BUSYBOX_PATH) == 0) continue;
        if (!CanRun(szProgram)) {
            Fault stFault;
            stFault.Set(-1, "%s is missing or not executable", szProgram);
            stFault.AddContext("%s", pszRow);
            return LogFault(stFault);
        }
    }
    return 0;
}

int CheckPlanPrograms(const UPDATE_WRITE_PLAN_S& stPlan, bool bSkipTool) {
    for (uint32_t i = 0; i < UPDATE_ROW_NUM; ++i) {
        const UPDATE_PLAN_ROW_S& stRow = stPlan.astRow[i];
        if (!stRow.bRuns || stRow.bAbsent) continue;
        if (CheckPrograms(stRow.stWrite, bSkipTool, g_astPlanRows[i].pszName) != 0) return -1;
    }
    return 0;
}

bool FileSize(const char* pszPath, uint64_t* pullSize) {
    struct stat st {};
    if (stat(pszPath, &st) != 0) return false;
    *pullSize = static_cast<uint64_t>(st.st_size);
    return true;
}

}  // namespace

bool UPDATE_PlanRowRuns(const FLASH_LAYOUT_S& stLayout, uint32_t ulPassKinds, UPDATE_PLAN_ROW_E eRow) {
    const UPDATE_PLAN_ROW_DEF_S& stDef = g_astPlanRows[eRow];
    if (stDef.bStore()) return !(ulPassKinds & UPDATE_TYPE_UBOOT) && stLayout.stActivex.pszDev != nullptr;
    if (!(ulPassKinds & stDef.ulRunKinds)) return false;
    if (!stDef.bSlave) return true;
    return stLayout.pstChipMap && stLayout.pstChipMap[stDef.pstKindPart->eMapPos].ulSize != 0;
}

int UPDATE_CheckWritePlan(const UPDATE_PLAN_INPUT_S& stIn, UPDATE_WRITE_PLAN_S* pstPlan, Fault* pstFault) {
    std::memset(pstPlan, 0, sizeof(*pstPlan));
    pstFault->Clear();
    text::Copy(pstPlan->szFile, stIn.pszFile);
    for (uint32_t i = 0; i < UPDATE_ROW_NUM; ++i) {
        auto eRow = static_cast<UPDATE_PLAN_ROW_E>(i);
        if (!UPDATE_PlanRowRuns(*stIn.pstLayout, stIn.ulPassKinds, eRow)) continue;
        UPDATE_PLAN_ROW_S* pstRow = &pstPlan->astRow[i];
        switch (g_astPlanRows[i].eWork) {
            case UPDATE_WORK_STORE:
                if (PlanStoreRow(stIn, pstRow, pstFault) != 0) return -1;
                break;
            case UPDATE_WORK_BOOTENV:
                pstRow->bRuns = 1;  // whether it has work follows from the boot loader's row below
                break;
            default:
                if (PlanRow(stIn, eRow, pstRow, pstFault) != 0) return -1;
                break;
        }
    }
    // The boot environment is refreshed right before the boot loader is
    // written, and only then.
    UPDATE_PLAN_ROW_S& stEnvRow = pstPlan->astRow[UPDATE_ROW_BOOTENV];
    const UPDATE_PLAN_ROW_S& stUboot = pstPlan->astRow[UPDATE_ROW_UBOOT];
    if (stEnvRow.bRuns) stEnvRow.bAbsent = !(stUboot.bRuns && !stUboot.bAbsent);
    if (!PassHasWork(*pstPlan)) {
        return Refuse(pstFault, stIn.pszPass ? stIn.pszPass : "pass",
                      "the package holds no image for any row of the pass");
    }
    return 0;
}

int UPDATE_CheckDirectPlan(const FLASH_LAYOUT_S* pstLayout, const char* pszDev, const char* pszFile,
                           uint64_t ullFileSize, const FLASH_DEV_FACTS_S& stFacts, FLASH_WRITE_PLAN_S* pstWrite,
                           Fault* pstFault) {
    pstFault->Clear();
    const char* pszRow = pszDev ? pszDev : "image";
    if (ullFileSize == 0) return Refuse(pstFault, pszRow, "the image file %s is empty", pszFile);
    if (ullFileSize > UINT32_MAX) return Refuse(pstFault, pszRow, "the image file %s is too large", pszFile);
    const uint32_t ulLength = static_cast<uint32_t>(ullFileSize);
    const uint32_t ulType = pstLayout->ulFlashType;
    if (FLASH_PlanWriteDirect(pstLayout, pszDev, pszFile, ulType, 0, ulLength, 0, pstWrite) != 0) {
        return Refuse(pstFault, pszRow, "no command line can name %s and the image path \"%s\"", pszDev ? pszDev : "",
                      pszFile);
    }
    if (CheckWords(*pstWrite, pszRow, pstFault) != 0) return -1;
    if (ulType != FLASH_TYPE_NOR) return CheckNandFit(&stFacts, pszDev, ulLength, pszRow, pstFault);
    // The direct writer copies to the device itself from its start.
    if (!stFacts.bKnown) return Refuse(pstFault, pszRow, "%s does not answer as a flash device", pszDev);
    if (ullFileSize > stFacts.ullSize) {
        return Refuse(pstFault, pszRow, "the image of %llu bytes does not fit %s (%llu bytes)", Ull(ullFileSize),
                      pszDev, Ull(stFacts.ullSize));
    }
    return 0;
}

void UPDATE_CommandPath(const char* pszPath, char* pszOut, std::size_t ulCap) {
    if (IsOneShortWord(pszPath)) {
        text::Copy(pszOut, ulCap, pszPath);
    } else {
        AliasName(pszOut, ulCap);
    }
}

UPDATE_PackageAlias::UPDATE_PackageAlias(const char* pszPath) {
    text::Copy(m_szPath, pszPath);
    if (IsOneShortWord(pszPath)) return;
    std::unique_ptr<char, decltype(&std::free)> pszReal(realpath(pszPath, nullptr), &std::free);
    if (!pszReal) return;
    char szAlias[UPDATE_PATH_LEN];
    AliasName(szAlias, sizeof(szAlias));
    (void)unlink(szAlias);
    if (symlink(pszReal.get(), szAlias) != 0) {
        UPDATE_LOG("failed to link %s to %s, error: %s\n", szAlias, pszPath, std::strerror(errno));
        return;
    }
    text::Copy(m_szPath, szAlias);
    m_bLinked = true;
}

UPDATE_PackageAlias::~UPDATE_PackageAlias() {
    if (m_bLinked) (void)unlink(m_szPath);
}

void UPDATE_LogAbsentRow(UPDATE_PLAN_ROW_E eRow, const UPDATE_PLAN_ROW_S& stRow) {
    UPDATE_LOG("no %s image in the package, %s left as it is\n", g_astPlanRows[eRow].pszName,
               stRow.pszDev ? stRow.pszDev : "");
}

int UPDATE_PlanPass(const UPDATE_JOB_S* pstJob, const char* pszFile, UPDATE_PLAN_MODE_E eMode,
                    UPDATE_WRITE_PLAN_S* pstPlan) {
    const FLASH_LAYOUT_S* pstLayout = g_pstFlashLayout;
    UPDATE_PLAN_INPUT_S stIn{};
    stIn.pstLayout = pstLayout;
    stIn.ulPassKinds = pstJob->ulUpdateType;
    stIn.pstTable = pstJob->pstFileStruct;
    stIn.pszFile = pszFile;
    stIn.pszPass = pstJob->pszFileName;
    if (!FileSize(pstJob->pszBinFile, &stIn.ullFileSize)) {
        Fault stFault;
        stFault.Set(-1, "%s cannot be read", pstJob->pszBinFile);
        stFault.AddContext("package");
        return LogFault(stFault);
    }
    stIn.stRoot = {UPDATE_IsRootYaffs2(), UPDATE_IsRootJffs2(), UPDATE_IsRootSquashfs()};

    // The devices the rows write: each partition on NAND, the chip on NOR.
    FLASH_DEV_FACTS_S astDevs[UPDATE_ROW_NUM + 1];
    unsigned uDevNum = 0;
    if (pstLayout->ulFlashType == FLASH_TYPE_NOR) {
        FLASH_ReadDevFacts(FLASH_NOR_CHIP_DEV, &astDevs[uDevNum++]);
    } else {
        for (uint32_t i = 0; i < UPDATE_ROW_NUM; ++i) {
            auto eRow = static_cast<UPDATE_PLAN_ROW_E>(i);
            const UPDATE_PLAN_ROW_DEF_S& stDef = g_astPlanRows[i];
            if (stDef.eWork != UPDATE_WORK_IMAGE) continue;
            const char* pszDev = (pstLayout->*stDef.pstKindPart->pstPart).pszDev;
            if (pszDev && UPDATE_PlanRowRuns(*pstLayout, stIn.ulPassKinds, eRow)) {
                FLASH_ReadDevFacts(pszDev, &astDevs[uDevNum++]);
            }
        }
        // A UBI-era board writes its TV configuration into the UBI volume.
        if (UPDATE_PlanRowRuns(*pstLayout, stIn.ulPassKinds, UPDATE_ROW_TVCONFIG)) {
            FLASH_ReadVolumeFacts(FLASH_UBI_VOLUME_DEV, &astDevs[uDevNum++]);
        }
    }
    stIn.pstDevs = astDevs;
    stIn.uDevNum = uDevNum;

    Fault stFault;
    if (UPDATE_CheckWritePlan(stIn, pstPlan, &stFault) != 0) return LogFault(stFault);
    return CheckPlanPrograms(*pstPlan, eMode != UPDATE_PLAN_WRITE);
}

int UPDATE_CheckPlanPrograms(const UPDATE_WRITE_PLAN_S& stPlan) { return CheckPlanPrograms(stPlan, false); }

std::unique_ptr<UPDATE_WRITE_PLAN_S> UPDATE_NewWritePlan() {
    std::unique_ptr<UPDATE_WRITE_PLAN_S> pstPlan(new (std::nothrow) UPDATE_WRITE_PLAN_S);
    if (!pstPlan) UPDATE_LOG("write plan check failed, package: out of memory\n");
    return pstPlan;
}

int UPDATE_VerifyPassPlan(const UPDATE_JOB_S* pstJob, UPDATE_WRITE_PLAN_S* pstPlan) {
    char szFile[UPDATE_PATH_LEN];
    UPDATE_CommandPath(pstJob->pszBinFile, szFile, sizeof(szFile));
    return UPDATE_PlanPass(pstJob, szFile, UPDATE_PLAN_VERIFY, pstPlan);
}

int UPDATE_ReadBackPlan(const UPDATE_WRITE_PLAN_S& stPlan, const char* pszFile) {
    for (uint32_t i = 0; i < UPDATE_ROW_NUM; ++i) {
        const UPDATE_PLAN_ROW_S& stRow = stPlan.astRow[i];
        const FLASH_WRITE_PLAN_S& stWrite = stRow.stWrite;
        if (!stRow.bRuns || stRow.bAbsent || !stWrite.bReadBack) continue;
        UPDATE_StatusPhase(UPDATE_PHASE_READ_BACK, g_astPlanRows[i].pszName, stRow.pszDev, stWrite.ulReadBackLength);
        uint64_t ullAt = 0;
        int iBack = FLASH_ReadBackImage(stWrite.szReadBackDev, stWrite.ullReadBackDevOffset, pszFile,
                                        stWrite.ulReadBackOffset, stWrite.ulReadBackLength, &ullAt);
        if (iBack == FLASH_READBACK_SAME) {
            UPDATE_StatusBytes(stWrite.ulReadBackLength, stWrite.ulReadBackLength);
            continue;
        }
        const char* pszRow = g_astPlanRows[i].pszName;
        if (iBack == FLASH_READBACK_DIFFERS) {
            UPDATE_LOG("read back failed, %s: %s differs from the image at byte %llu\n", pszRow,
                       stWrite.szReadBackDev, Ull(ullAt));
        } else {
            UPDATE_LOG("read back failed, %s: %s cannot be read\n", pszRow, stWrite.szReadBackDev);
        }
        return -1;
    }
    return 0;
}

int UPDATE_PlanDirect(const char* pszDev, const char* pszFile, uint64_t ullFileSize, FLASH_WRITE_PLAN_S* pstWrite) {
    FLASH_DEV_FACTS_S stFacts;
    FLASH_ReadDevFacts(pszDev, &stFacts);
    Fault stFault;
    if (UPDATE_CheckDirectPlan(g_pstFlashLayout, pszDev, pszFile, ullFileSize, stFacts, pstWrite, &stFault) != 0) {
        return LogFault(stFault);
    }
    return CheckPrograms(*pstWrite, false, pszDev);
}
