#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apply/engine.h"
#include "apply/relaunch.h"
#include "apply/write_plan.h"
#include "foundation/log.h"
#include "flash/layout.h"
#include "package/kinds.h"

#undef UPDATE_LOG_MODULE
#define UPDATE_LOG_MODULE "update_comm"

namespace {

// The kind set the engine is given for the job's current pass.
uint32_t CompletePassKinds(const UPDATE_JOB_S* pstJob) {
    uint32_t ulKinds = pstJob->ulUpdateType;
    if (ulKinds == UPDATE_TYPE_ALL) ulKinds = g_pstFlashLayout->ulSupportMask & UPDATE_TYPE_ALL;
    if (pstJob->pstPara->UpdateType & UPDATE_TYPE_UPDATE) ulKinds |= UPDATE_TYPE_UPDATE;
    return ulKinds;
}

int CheckPass(UPDATE_JOB_S* pstJob) {
    pstJob->ulUpdateType = CompletePassKinds(pstJob);
    if (UPDATE_VerifyPass(pstJob) != 0) return -1;
    return UPDATE_PassRelaunches(pstJob) ? UPDATE_CheckRelaunchRoom(pstJob) : 0;
}

// Runs pfnPass for the full-set pass and then for each per-kind pass.
int ForEachPass(UPDATE_JOB_S* pstJob, int (*pfnPass)(UPDATE_JOB_S*), bool bLogFailure) {
    uint32_t ulRest = pstJob->pstPara->UpdateType & ~uint32_t{UPDATE_TYPE_UPDATE};
    uint32_t ulMask = g_pstFlashLayout->ulSupportMask;

    if (UPDATE_IsFullUpdate(ulRest, ulMask)) {
        ulRest &= ~uint32_t{UPDATE_TYPE_ALL};
        pstJob->ulUpdateType = UPDATE_TYPE_ALL;
        pstJob->pszFileName = UPDATE_ALL_PASS_NAME;
        int iRet = pfnPass(pstJob);
        if (iRet != 0) {
            if (bLogFailure) UPDATE_LOG("update %s failed! ulRet=%d\n", UPDATE_ALL_PASS_NAME, iRet);
            return iRet;
        }
    }

    // Every kind bit gets its pass, the TV configuration (bit 11) included:
    // a request for it must not end in success without it being written.
    for (unsigned uBit = 0; uBit < UPDATE_TYPE_COUNT; ++uBit) {
        uint32_t ulKind = 1u << uBit;
        if (!(ulRest & ulKind)) continue;
        pstJob->ulUpdateType = ulKind;
        const char* pszPass = UPDATE_FindKind(ulKind)->pszPassName;
        pstJob->pszFileName = pszPass;
        int iRet = pfnPass(pstJob);
        if (iRet != 0) {
            if (bLogFailure) UPDATE_LOG("update %s failed! ulRet=%d\n", pszPass, iRet);
            return iRet;
        }
    }
    return 0;
}

}  // namespace

int UPDATE_RunPass(UPDATE_JOB_S* pstJob) {
    UPDATE_LINK_S stLink{};
    pstJob->ulUpdateType = CompletePassKinds(pstJob);

    int iRet = UPDATE_UpdatePackage(pstJob, &stLink);
    if (stLink.bLinked == 1 && std::rename(stLink.szLinkFile, stLink.szPackFile) != 0) {
        UPDATE_LOG_FILE("failed to rename %s to %s, error: %s\n", stLink.szLinkFile, stLink.szPackFile,
                        std::strerror(errno));
    }
    return iRet;
}

int UPDATE_UpdateByFile(UPDATE_JOB_S* pstJob) { return ForEachPass(pstJob, UPDATE_RunPass, true); }

int UPDATE_CheckByFile(UPDATE_JOB_S* pstJob) { return ForEachPass(pstJob, CheckPass, false); }
