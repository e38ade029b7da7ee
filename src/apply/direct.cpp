#include "apply/direct.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "apply/write_plan.h"
#include "bootenv/recovery.h"
#include "build_config.h"
#include "common/fixed_text.h"
#include "foundation/work_paths.h"
#include "common/shell_quote.h"
#include "foundation/log.h"
#include "foundation/para.h"
#include "foundation/shell.h"
#include "fetch/fetch.h"
#include "fetch/progress.h"
#include "board/kind_parts.h"
#include "board/layout.h"
#include "flash/partition.h"
#include "flash/writer.h"
#include "board/kinds.h"
#include "package/pack_sign.h"

namespace {

// Of the kinds asked for that the debug mode offers, the one of the lowest
// rank.
const UPDATE_KIND_S* ChooseKind(uint32_t ulType) {
    const UPDATE_KIND_S* pstChosen = nullptr;
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        if (!(ulType & stKind.usKind) || !stKind.pszDirectRemote) continue;
        if (!pstChosen || stKind.uDirectRank < pstChosen->uDirectRank) pstChosen = &stKind;
    }
    return pstChosen;
}

// The download command and the copy of it that may be logged (no password).
struct DownloadCmd {
    std::string run;
    std::string logged;
};

DownloadCmd MakeDownloadCmd(const UPDATE_PARA_S* pstPara, const char* pszSrc, const char* pszLocal) {
    DownloadCmd cmd;
    if (pstPara->TransType == UPDATE_TRANS_FTP) {
        std::string head = "ftpget -u " + ShellQuote(pstPara->User);
        std::string tail = " " + ShellQuote(pstPara->Remote) + " " + ShellQuote(pszLocal) + " " + ShellQuote(pszSrc);
        cmd.run = head + " -p " + ShellQuote(pstPara->Password) + tail;
        cmd.logged = head + tail;
    } else {
        cmd.run = "tftp -g -r " + ShellQuote(pszSrc) + " -l " + ShellQuote(pszLocal) + " " +
                  ShellQuote(pstPara->Remote) + " -b " + std::to_string(UPDATE_TFTP_BLOCK_SIZE);
        cmd.logged = cmd.run;
    }
    return cmd;
}

// Downloads the image; no more than its partition holds is received (no
// bound when the partition does not answer: the plan refuses it then).
int Download(const DownloadCmd& cmd, const char* pszLocal, const char* pszDev) {
    FLASH_DEV_FACTS_S stFacts;
    FLASH_ReadDevFacts(pszDev, &stFacts);
    const uint64_t ullBound = stFacts.bKnown ? stFacts.ullSize : 0;
    UPDATE_LOG_FILE("loadinging....\n");
    UPDATE_LOG_FILE("loading cmd: %s\n", cmd.logged.c_str());
    std::puts("");
    std::fflush(stdout);
    switch (UPDATE_FetchAttempts(cmd.run.c_str(), pszLocal, ullBound)) {
        case UPDATE_FetchResult::kDone: UPDATE_LOG_FILE("loading done!\n"); return 0;
        case UPDATE_FetchResult::kNoFile: return -1;
        case UPDATE_FetchResult::kTooLarge:
            UPDATE_LOG("download stopped: more than %s holds (%llu bytes) received\n", pszDev,
                       static_cast<unsigned long long>(ullBound));
            return -1;
        case UPDATE_FetchResult::kFailed: break;
    }
    UPDATE_LOG("load image file failed! please try again!\n");
    return -1;
}

}  // namespace

int UPDATE_CheckDebugAllowed() {
    UPDATE_TRUST_S stTrust;
    switch (UPDATE_ReadTrustDir(UPDATE_BUILD_TRUST_DIR, UPDATE_BUILD_REQUIRE_SIGNATURE, &stTrust)) {
        case PACK_TRUST_NONE: return 0;
        case PACK_TRUST_KEYS:
            UPDATE_LOG("debug mode refused: this device installs only packages signed by a key in %s.\n",
                       UPDATE_BUILD_TRUST_DIR);
            break;
        case PACK_TRUST_REFUSE:
            UPDATE_LOG("debug mode refused: %s.\n", stTrust.reason.c_str());
            break;
    }
    return UPDATE_SIGN_REFUSED;
}

int UPDATE_UpdateDirect(UPDATE_PARA_S* pstPara) {
    const UPDATE_KIND_S* pstKind = ChooseKind(pstPara->UpdateType);
    if (!pstKind) {
        UPDATE_LOG("not support this type, please check you param!\n");
        return -1;
    }

    bool bFetch = UPDATE_IsNetTrans(pstPara->TransType);
    char szSrc[UPDATE_PATH_LEN] = {};
    char szLocal[UPDATE_PATH_LEN] = {};
    // A download lands in the run's working directory, under the image's
    // file name.
    char szFetched[UPDATE_PATH_LEN] = {};
    const char* pszSlash = std::strrchr(pstKind->pszDirectLocal, '/');
    text::Format(szFetched, sizeof(szFetched), "%s/%s", UPDATE_WorkPaths().szDir,
                 pszSlash ? pszSlash + 1 : pstKind->pszDirectLocal);
    if (pstPara->PathFlag == 1) {
        text::Format(szSrc, sizeof(szSrc), "%s/%s", pstPara->Path, pstKind->pszDirectRemote);
        // Without a download the image is the file in the given directory itself.
        text::Copy(szLocal, bFetch ? szFetched : szSrc);
    } else {
        text::Copy(szSrc, pstKind->pszDirectRemote);
        text::Copy(szLocal, szFetched);
    }
    DownloadCmd cmd = MakeDownloadCmd(pstPara, szSrc, szLocal);

    const FLASH_PART_S& stPart = g_pstFlashLayout->*FLASH_FindKindPart(pstKind->usKind)->pstPart;
    UPDATE_ReportRate(5);
    if (g_bAppStopped == 0) UPDATE_StopApp();
    UPDATE_ReportRate(10);

    if (bFetch && Download(cmd, szLocal, stPart.pszDev) != 0) return -1;
    UPDATE_ReportRate(40);

    // An image that cannot be measured is not written: the writer would erase
    // the partition before finding out that there is nothing to write. Nor is
    // one that does not fit its partition, or whose commands cannot be
    // run; a path the command lines cannot carry is named through an alias.
    int32_t lSize = UPDATE_GetFileSize(szLocal);
    UPDATE_PackageAlias alias(szLocal);
    FLASH_WRITE_PLAN_S stWrite;
    int iRet = lSize < 0 ? -1 : UPDATE_PlanDirect(stPart.pszDev, alias.path(), static_cast<uint64_t>(lSize), &stWrite);
    if (iRet == 0) {
        // As for every update: the boot loader must not start a partition a
        // power cut left half written.
        iRet = UPDATE_OpenUpdateBracket();
        if (iRet == 0) {
            UPDATE_NoteBootPartWrite();
            iRet = UPDATE_WriteFlashPlan(stPart.pszDev, stWrite);
            UPDATE_NoteRowsComplete(iRet == 0);
            iRet = UPDATE_CloseUpdateBracket(iRet);
        }
    }
    if (iRet != 0) {
        UPDATE_LOG("update uImage failed.\n");
        return iRet;
    }
    return 0;
}
