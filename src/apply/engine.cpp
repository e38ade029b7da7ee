#include "apply/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "apply/relaunch.h"
#include "apply/write_plan.h"
#include "bootenv/env.h"
#include "bootenv/recovery.h"
#include "common/fresh_file.h"
#include "common/result_codes.h"
#include "common/self_exe.h"
#include "common/unique_fd.h"
#include "custom/language.h"
#include "custom/oem.h"
#include "foundation/log.h"
#include "foundation/run_context.h"
#include "foundation/shell.h"
#include "foundation/status_json.h"
#include "fetch/progress.h"
#include "board/layout.h"
#include "flash/probes.h"
#include "flash/writer.h"
#include "board/kinds.h"
#include "package/pack_copy.h"
#include "package/pack_format.h"
#include "package/unpack.h"

namespace {

// Whether /tmp/busybox is the very file this process runs from (the
// relaunched tool runs from there): running it runs nothing new.
bool BusyboxIsSelf(int iSelfFd) {
    struct stat stSelf {};
    struct stat stTool {};
    return ::fstat(iSelfFd, &stSelf) == 0 && ::lstat(UPDATE_BUSYBOX_PATH, &stTool) == 0 &&
           S_ISREG(stTool.st_mode) && stSelf.st_dev == stTool.st_dev && stSelf.st_ino == stTool.st_ino &&
           stTool.st_uid == ::geteuid() && (stTool.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// /tmp/busybox runs the flash applets for the writer. Whatever stands there
// may have been planted by anyone: unless it is the running executable
// itself, it is replaced by a fresh copy of that (read through
// /proc/self/exe, which is the running file whatever its name now holds).
int ProvideBusybox() {
    UniqueFd self(::open(UPDATE_Run().pszAppletSource, O_RDONLY | O_CLOEXEC));
    if (self && BusyboxIsSelf(self.get())) return 0;
    UniqueFd copy(self ? WriteFreshCopy(self.get(), UPDATE_BUSYBOX_PATH, UPDATE_TOOL_FILE_MODE) : -1);
    if (!copy) {
        UPDATE_LOG("copy of the running tool to %s failed: %s\n", UPDATE_BUSYBOX_PATH, std::strerror(errno));
        return -1;
    }
    return 0;
}

// The payload CRC: checked once, with the signature, when the run took its
// copy of the package.
int CheckPayload(const UPDATE_JOB_S* pstJob) {
    if (const UPDATE_PACK_COPY_S* pstCopy = pstJob->pstPackage) {
        if (pstCopy->bVerified) return 0;
        return UPDATE_CheckPackCrcFd(pstJob->ulCrcNum, pstCopy->fd.get());
    }
    if (pstJob->pstPara->ForceFlag == 1) return 0;
    return UPDATE_CheckPackCrc(pstJob->ulCrcNum, pstJob->pszBinFile);
}

int UnpackMember(const UPDATE_JOB_S* pstJob, const UPDATE_FILE_S& stFile, const char* pszOut, mode_t mode) {
    if (const UPDATE_PACK_COPY_S* pstCopy = pstJob->pstPackage) {
        return UPDATE_UnpackFromFd(pstCopy->fd.get(), pstCopy->szSource, stFile.FileOffset, stFile.FileLength,
                                   pszOut, mode);
    }
    return UPDATE_UnpackFile(pstJob->pszBinFile, stFile.FileOffset, stFile.FileLength, pszOut);
}

// Applies the customization archive. 0, or the extraction's result; a step
// of the archive that failed leaves its result in *piCustomFailure when the
// request asks for the OEM kind (the pass then fails after its rows),
// otherwise it is only logged.
int ApplyCustomization(const UPDATE_JOB_S* pstJob, const UPDATE_PLAN_ROW_S& stRow, int* piCustomFailure) {
    const UPDATE_PLAN_ROW_DEF_S& stDef = g_astPlanRows[UPDATE_ROW_CUSTOM];
    const UPDATE_FILE_S& stOem = stRow.stFile;
    UPDATE_LOG_FILE("customization length: %d.\n", static_cast<int>(stOem.FileLength));
    if (!stRow.bRuns || stRow.bAbsent) return 0;
    UPDATE_StatusPhase(UPDATE_PHASE_CUSTOMIZATION, "oem", nullptr, stOem.FileLength);
    UPDATE_LOG_FILE("update custom file.\n");
    int iRet = UnpackMember(pstJob, stOem, UPDATE_CUSTOM_ZIP, UPDATE_CUSTOM_ZIP_MODE);
    if (iRet != 0) {
        UPDATE_LOG_FILE("%s", stDef.pszFailure);
        return iRet;
    }
    UPDATE_LOG_FILE("update UPDATE_LoadCustom.\n");
    int iFirstFailure = 0;
    (void)UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP, &iFirstFailure);
    if (iFirstFailure != 0) {
        UPDATE_LOG_FILE("%s", stDef.pszLater);
        if (pstJob->pstPara->UpdateType & UPDATE_TYPE_OEM) *piCustomFailure = iFirstFailure;
    }
    return 0;
}

// The boot environment is rewritten for the new boot loader only once every
// pass has been checked, right before the boot loader is written.
int RefreshBootEnv() {
    UPDATE_StatusPhase(UPDATE_PHASE_BOOT_ENVIRONMENT);
    if (UPDATE_NeedUpdateEnv() != 1) {
        UPDATE_LOG("\nno need to update envcrc bakenvcrc. \n");
        return 0;
    }
    UPDATE_NoteBootPartWrite();
    int iRet = UPDATE_RefreshEnv();
    if (iRet != 0) {
        UPDATE_LOG("\nfailed to update back env iRet %d.\n", iRet);
        return -1;
    }
    UPDATE_LOG("\nsuccess to update envcrc bakenvcrc. \n");
    return 0;
}

// The relaunch road: the pass was checked as the packaged tool will take it,
// the tool writes it, and its success stands only when the partitions hold
// what the plan expected. The read-back runs whatever the tool's status: a
// tool that failed after every partition was verified (a failed store) does
// not leave the boot loader a device to recover.
int RelaunchAndReadBack(UPDATE_JOB_S* pstJob, UPDATE_LINK_S* pstLink, const UPDATE_WRITE_PLAN_S* pstChecked) {
    std::unique_ptr<UPDATE_WRITE_PLAN_S> pstOwn;
    if (!pstChecked) {
        pstOwn = UPDATE_NewWritePlan();
        if (!pstOwn || UPDATE_VerifyPassPlan(pstJob, pstOwn.get()) != 0) return -1;
        pstChecked = pstOwn.get();
    }
    UPDATE_NoteRowsComplete(false);
    UPDATE_StatusPhase(UPDATE_PHASE_WRITING);  // the packaged tool names its rows
    int iRet = UPDATE_RelaunchTool(pstJob, pstLink);
    if (!UPDATE_ToolLaunched()) return iRet;
    // A packaged tool of an earlier generation clears the flag at its end.
    if (UPDATE_ReassertBracket() != 0 && iRet == 0) iRet = -1;
    // Read against the run's verified copy through its descriptor (the
    // packaged tool may have removed its name); without one, against the
    // data under the link, which the pass runner renames back afterwards.
    int iBack = pstJob->pstPackage
                    ? UPDATE_ReadBackPlan(*pstChecked, UPDATE_PackCopyFdPath(*pstJob->pstPackage).c_str())
                    : UPDATE_ReadBackPlan(*pstChecked, pstLink->bLinked == 1 ? pstLink->szLinkFile : pstJob->pszBinFile);
    if (iBack == 0) UPDATE_NoteRowsComplete(true);
    return iRet != 0 ? iRet : iBack;
}

void RemountConfigReadOnly() {
    int iYaffs2 = UPDATE_IsRootYaffs2();
    int iJffs2 = UPDATE_IsRootJffs2();
    int iSquashfs = UPDATE_IsRootSquashfs();
    int iIgnored = 0;
    if (iYaffs2 == 0) {
        iIgnored = std::system("mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime");
    } else if (iJffs2 == 0 || iSquashfs == 0) {
        iIgnored = std::system("mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime");
    } else {
        UPDATE_LOG("remount nothing\n");
    }
    (void)iIgnored;
}

int WriteRow(const UPDATE_WRITE_PLAN_S& stPlan, UPDATE_PLAN_ROW_E eRow) {
    const UPDATE_PLAN_ROW_S& stRow = stPlan.astRow[eRow];
    if (stRow.bAbsent) {
        UPDATE_LogAbsentRow(eRow, stRow);
        return 0;
    }
    UPDATE_LOG("%s", g_astPlanRows[eRow].pszHeadline);
    if (eRow == UPDATE_ROW_CONFIG) {
        RemountConfigReadOnly();
        UPDATE_LOG("loading config....\n");
    }
    return UPDATE_WritePlanRow(stPlan, eRow);
}

// Runs the checked rows of the master board in their order, from the
// kernel on. 0, the result of the row that ended the pass, or (in
// *piLater) that of a row whose failure does not stop the later ones.
int RunMasterRows(const UPDATE_WRITE_PLAN_S& stPlan, int* piLater) {
    for (uint32_t i = UPDATE_ROW_CUSTOM + 1; i < UPDATE_ROW_NUM; ++i) {
        const auto eRow = static_cast<UPDATE_PLAN_ROW_E>(i);
        const UPDATE_PLAN_ROW_DEF_S& stDef = g_astPlanRows[i];
        if (stDef.bSlave) break;
        const UPDATE_PLAN_ROW_S& stRow = stPlan.astRow[i];
        if (stDef.eWork == UPDATE_WORK_BOOTENV) {
            if (stRow.bRuns && !stRow.bAbsent && RefreshBootEnv() != 0) return -1;
            continue;
        }
        if (stRow.bRuns) {
            int iRet = WriteRow(stPlan, eRow);
            if (iRet != 0 && !stDef.pszLater) {
                UPDATE_LOG_FILE("%s", stDef.pszFailure);
                return iRet;
            }
            if (iRet != 0) {
                UPDATE_LOG_FILE("%s", stDef.pszLater);
                if (*piLater == 0) *piLater = iRet;
            }
        }
        if (stDef.ulProgress != 0) UPDATE_ReportRate(stDef.ulProgress);
    }
    return 0;
}

// The pass on the writing road, through its checked plan (null: planned
// here, for a caller that runs one pass on its own).
int WritePass(UPDATE_JOB_S* pstJob, const UPDATE_WRITE_PLAN_S* pstChecked) {
    (void)UPDATE_LoadLanguage();

    int iRet = ProvideBusybox();
    if (iRet != 0) return iRet;

    // A package path the command lines cannot carry is named through a
    // short alias, the name the plan was checked with.
    UPDATE_PackageAlias alias(pstJob->pszBinFile);
    std::unique_ptr<UPDATE_WRITE_PLAN_S> pstOwn;
    if (pstChecked) {
        if (std::strcmp(alias.path(), pstChecked->szFile) != 0) {
            UPDATE_LOG("write plan check failed, package: %s cannot be named %s as checked\n", pstJob->pszBinFile,
                       pstChecked->szFile);
            return -1;
        }
        if (UPDATE_CheckPlanPrograms(*pstChecked) != 0) return -1;
    } else {
        pstOwn = UPDATE_NewWritePlan();
        if (!pstOwn || UPDATE_PlanPass(pstJob, alias.path(), UPDATE_PLAN_WRITE, pstOwn.get()) != 0) return -1;
        pstChecked = pstOwn.get();
    }
    const UPDATE_WRITE_PLAN_S& stPlan = *pstChecked;
    UPDATE_NoteRowsComplete(false);

    int iCustomFailure = 0;
    iRet = ApplyCustomization(pstJob, stPlan.astRow[UPDATE_ROW_CUSTOM], &iCustomFailure);
    if (iRet != 0) return iRet;

    if (pstJob->ulUpdateType & 0x3F) UPDATE_KillJffs2Gc();

    // A failed web plug-in or configuration write, or a failed step of the
    // customization the request asked for, does not stop the later rows, but
    // the pass does not end in success.
    int iLater = iCustomFailure;
    iRet = RunMasterRows(stPlan, &iLater);
    if (iRet != 0) return iRet;
    iRet = UPDATE_UpdateSlave(stPlan);
    if (iRet != 0) return iRet;
    UPDATE_NoteRowsComplete(true);
    return iLater;
}

}  // namespace

int UPDATE_WritePlanRow(const UPDATE_WRITE_PLAN_S& stPlan, UPDATE_PLAN_ROW_E eRow) {
    const UPDATE_PLAN_ROW_DEF_S& stDef = g_astPlanRows[eRow];
    const UPDATE_PLAN_ROW_S& stRow = stPlan.astRow[eRow];
    const UPDATE_FILE_S& stFile = stRow.stFile;
    if (stDef.bReadLineOnConsole) {
        UPDATE_LOG("read FileName:%.*s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", UPDATE_FILE_NAME_PRINT_LEN,
                   stFile.FileName, static_cast<int>(stFile.FileLength), static_cast<int>(stFile.FileOffset),
                   static_cast<int>(stFile.FlashOffset));
    } else {
        UPDATE_LOG_FILE("read FileName:%.*s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n",
                        UPDATE_FILE_NAME_PRINT_LEN, stFile.FileName, static_cast<int>(stFile.FileLength),
                        static_cast<int>(stFile.FileOffset), static_cast<int>(stFile.FlashOffset));
    }
    if (stDef.bBootRead) UPDATE_NoteBootPartWrite();
    UPDATE_StatusPhase(UPDATE_PHASE_WRITING, stDef.pszName, stRow.pszDev, stFile.FileLength);
    int iRet = UPDATE_WriteFlashPlan(stRow.pszDev, stRow.stWrite);
    if (iRet == 0) UPDATE_StatusBytes(stFile.FileLength, stFile.FileLength);
    return iRet;
}

int UPDATE_UpdatePackage(UPDATE_JOB_S* pstJob, UPDATE_LINK_S* pstLink) {
    // One pass run on its own (an in-process driver) is one bracket too.
    if (UPDATE_BracketOpen()) return UPDATE_UpdatePackagePlan(pstJob, pstLink, nullptr);
    int iRet = UPDATE_OpenUpdateBracket();
    if (iRet != 0) return iRet;
    return UPDATE_CloseUpdateBracket(UPDATE_UpdatePackagePlan(pstJob, pstLink, nullptr));
}

int UPDATE_UpdatePackagePlan(UPDATE_JOB_S* pstJob, UPDATE_LINK_S* pstLink, const UPDATE_WRITE_PLAN_S* pstChecked) {
    pstLink->bLinked = 0;

    if (CheckPayload(pstJob) != 0) {
        UPDATE_LOG("update check crc failed.\n");
        UPDATE_ClearTmpFiles();
        return UPDATE_CRC_MISMATCH;
    }

    UPDATE_LOG_FILE("rm oem \n");
    std::string rmOem = std::string("rm -rf ") + UPDATE_OEM_DIR;
    int iRet = UPDATE_ShellCmd(rmOem.c_str());
    if (iRet != 0) {
        UPDATE_LOG_FILE("rm oem : %s failed.\n", rmOem.c_str());
        return iRet;
    }

    // The flash commands and the relaunched tool name the copy by its path.
    if (pstJob->pstPackage && !UPDATE_PackCopyInPlace(*pstJob->pstPackage)) {
        UPDATE_LOG("package copy %s is no longer the verified one, refused.\n", pstJob->pszBinFile);
        return -1;
    }

    if (UPDATE_PassRelaunches(pstJob)) return RelaunchAndReadBack(pstJob, pstLink, pstChecked);
    return WritePass(pstJob, pstChecked);
}
