#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apply/engine.h"
#include "entry/log.h"
#include "flash/layout.h"
#include "package/kinds.h"

#undef UPDATE_LOG_MODULE
#define UPDATE_LOG_MODULE "update_comm"

int UPDATE_RunPass(UPDATE_JOB_S* pstJob) {
    uint32_t ulKinds = pstJob->ulUpdateType;
    UPDATE_LINK_S stLink{};
    if (ulKinds == UPDATE_TYPE_ALL) ulKinds = g_pstFlashLayout->ulSupportMask & UPDATE_TYPE_ALL;
    if (pstJob->pstPara->UpdateType & UPDATE_TYPE_UPDATE) ulKinds |= UPDATE_TYPE_UPDATE;
    pstJob->ulUpdateType = ulKinds;

    int iRet = UPDATE_UpdatePackage(pstJob, &stLink);
    if (stLink.bLinked == 1 && std::rename(stLink.szLinkFile, stLink.szPackFile) != 0) {
        UPDATE_LOG_FILE("failed to rename %s to %s, error: %s\n", stLink.szLinkFile, stLink.szPackFile,
                        std::strerror(errno));
    }
    return iRet;
}

int UPDATE_UpdateByFile(UPDATE_JOB_S* pstJob) {
    uint32_t ulRest = pstJob->pstPara->UpdateType & ~uint32_t{UPDATE_TYPE_UPDATE};
    uint32_t ulMask = g_pstFlashLayout->ulSupportMask;

    if (((ulMask ^ ulRest) & UPDATE_TYPE_ALL) == 0) {
        ulRest &= ~uint32_t{UPDATE_TYPE_ALL};
        pstJob->ulUpdateType = UPDATE_TYPE_ALL;
        pstJob->pszFileName = UPDATE_ALL_PASS_NAME;
        int iRet = UPDATE_RunPass(pstJob);
        if (iRet != 0) {
            UPDATE_LOG("update %s failed! ulRet=%d\n", UPDATE_ALL_PASS_NAME, iRet);
            return iRet;
        }
    }

    // Every kind bit gets its pass, the TV configuration (bit 11) included:
    // a request for it must not end in success without it being written.
    for (unsigned uBit = 0; uBit < UPDATE_TYPE_COUNT; ++uBit) {
        uint32_t ulKind = 1u << uBit;
        if (!(ulRest & ulKind)) continue;
        pstJob->ulUpdateType = ulKind;
        pstJob->pszFileName = g_apszKindPassName[uBit];
        int iRet = UPDATE_RunPass(pstJob);
        if (iRet != 0) {
            UPDATE_LOG("update %s failed! ulRet=%d\n", g_apszKindPassName[uBit], iRet);
            return iRet;
        }
    }
    return 0;
}
