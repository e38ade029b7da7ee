#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apply/engine.h"
#include "apply/passes.h"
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
    return UPDATE_CompletePassKinds(pstJob->ulUpdateType, pstJob->pstPara->UpdateType, g_pstFlashLayout->ulSupportMask);
}

int CheckPass(UPDATE_JOB_S* pstJob) {
    pstJob->ulUpdateType = CompletePassKinds(pstJob);
    if (UPDATE_VerifyPass(pstJob) != 0) return -1;
    return UPDATE_PassRelaunches(pstJob) ? UPDATE_CheckRelaunchRoom(pstJob) : 0;
}

// Runs pfnPass for the full-set pass and then for each per-kind pass.
int ForEachPass(UPDATE_JOB_S* pstJob, int (*pfnPass)(UPDATE_JOB_S*), bool bLogFailure) {
    for (const UPDATE_PASS_S& stPass :
         UPDATE_SplitPasses(pstJob->pstPara->UpdateType, g_pstFlashLayout->ulSupportMask)) {
        pstJob->ulUpdateType = stPass.ulKinds;
        pstJob->pszFileName = stPass.pszName;
        int iRet = pfnPass(pstJob);
        if (iRet != 0) {
            if (bLogFailure) UPDATE_LOG("update %s failed! ulRet=%d\n", stPass.pszName, iRet);
            return iRet;
        }
    }
    return 0;
}

}  // namespace

std::vector<UPDATE_PASS_S> UPDATE_SplitPasses(uint32_t ulRequest, uint32_t ulSupportMask) {
    std::vector<UPDATE_PASS_S> passes;
    uint32_t ulRest = ulRequest & ~uint32_t{UPDATE_TYPE_UPDATE};
    if (UPDATE_IsFullUpdate(ulRest, ulSupportMask)) {
        ulRest &= ~uint32_t{UPDATE_TYPE_ALL};
        passes.push_back({UPDATE_TYPE_ALL, UPDATE_ALL_PASS_NAME});
    }
    // Every kind bit gets its pass, the TV configuration (bit 11) included:
    // a request for it must not end in success without it being written.
    for (unsigned uBit = 0; uBit < UPDATE_TYPE_COUNT; ++uBit) {
        uint32_t ulKind = 1u << uBit;
        if (ulRest & ulKind) passes.push_back({ulKind, UPDATE_FindKind(ulKind)->pszPassName});
    }
    return passes;
}

uint32_t UPDATE_CompletePassKinds(uint32_t ulPassKinds, uint32_t ulRequest, uint32_t ulSupportMask) {
    uint32_t ulKinds = ulPassKinds;
    if (ulKinds == UPDATE_TYPE_ALL) ulKinds = ulSupportMask & UPDATE_TYPE_ALL;
    if (ulRequest & UPDATE_TYPE_UPDATE) ulKinds |= UPDATE_TYPE_UPDATE;
    return ulKinds;
}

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
