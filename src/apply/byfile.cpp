#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "apply/engine.h"
#include "apply/passes.h"
#include "apply/relaunch.h"
#include "apply/write_plan.h"
#include "bootenv/recovery.h"
#include "foundation/log.h"
#include "board/layout.h"
#include "board/kinds.h"

#undef UPDATE_LOG_MODULE
#define UPDATE_LOG_MODULE "update_comm"

namespace {

// The kind set the engine is given for the job's current pass.
uint32_t CompletePassKinds(const UPDATE_JOB_S* pstJob) {
    return UPDATE_CompletePassKinds(pstJob->ulUpdateType, pstJob->pstPara->UpdateType, g_pstFlashLayout->ulSupportMask);
}

// The request plan being checked (UPDATE_CheckByFilePlan); null while
// passes are only checked.
thread_local UPDATE_REQUEST_PLAN_S* t_pstChecking = nullptr;

int CheckPass(UPDATE_JOB_S* pstJob) {
    pstJob->ulUpdateType = CompletePassKinds(pstJob);
    std::unique_ptr<UPDATE_WRITE_PLAN_S> pstWrite = UPDATE_NewWritePlan();
    if (!pstWrite || UPDATE_VerifyPassPlan(pstJob, pstWrite.get()) != 0) return -1;
    if (UPDATE_PassRelaunches(pstJob)) {
        int iRoom = UPDATE_CheckRelaunchRoom(pstJob);
        if (iRoom != 0) return iRoom;
    }
    if (t_pstChecking) {
        t_pstChecking->astPass.push_back(UPDATE_PASS_PLAN_S{pstJob->ulUpdateType, pstJob->pszFileName, std::move(pstWrite)});
    }
    return 0;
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

int RunPassPlan(UPDATE_JOB_S* pstJob, const UPDATE_WRITE_PLAN_S* pstChecked) {
    UPDATE_LINK_S stLink{};
    int iRet = UPDATE_UpdatePackagePlan(pstJob, &stLink, pstChecked);
    if (stLink.bLinked == 1 && std::rename(stLink.szLinkFile, stLink.szPackFile) != 0) {
        UPDATE_LOG_FILE("failed to rename %s to %s, error: %s\n", stLink.szLinkFile, stLink.szPackFile,
                        std::strerror(errno));
    }
    return iRet;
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
    pstJob->ulUpdateType = CompletePassKinds(pstJob);
    return RunPassPlan(pstJob, nullptr);
}

int UPDATE_UpdateByFile(UPDATE_JOB_S* pstJob) { return ForEachPass(pstJob, UPDATE_RunPass, true); }

int UPDATE_UpdateByPlan(UPDATE_JOB_S* pstJob, const UPDATE_REQUEST_PLAN_S& stPlan) {
    for (std::size_t i = 0; i < stPlan.astPass.size(); ++i) {
        const UPDATE_PASS_PLAN_S& stPass = stPlan.astPass[i];
        pstJob->ulUpdateType = stPass.ulKinds;
        pstJob->pszFileName = stPass.pszName;
        UPDATE_NoteRowsComplete(false);
        int iRet = RunPassPlan(pstJob, stPass.pstWrite.get());
        if (iRet != 0) {
            // Passes left unwritten leave the request's rows incomplete.
            if (i + 1 < stPlan.astPass.size()) UPDATE_NoteRowsComplete(false);
            UPDATE_LOG("update %s failed! ulRet=%d\n", stPass.pszName, iRet);
            return iRet;
        }
    }
    return 0;
}

int UPDATE_CheckByFile(UPDATE_JOB_S* pstJob) { return ForEachPass(pstJob, CheckPass, false); }

int UPDATE_CheckByFilePlan(UPDATE_JOB_S* pstJob, UPDATE_REQUEST_PLAN_S* pstPlan) {
    pstPlan->astPass.clear();
    t_pstChecking = pstPlan;
    int iRet = ForEachPass(pstJob, CheckPass, false);
    t_pstChecking = nullptr;
    return iRet;
}
