#include "entry/handover.h"

#include <memory>

#include "apply/direct.h"
#include "apply/job.h"
#include "apply/relaunch.h"
#include "apply/tool_args.h"
#include "foundation/log.h"
#include "entry/para.h"
#include "fetch/fetch.h"
#include "fetch/progress.h"
#include "board/layout.h"
#include "package/location.h"
#include "foundation/shell.h"
#include "package/pack_copy.h"
#include "package/pack_format.h"
#include "package/pack_sign.h"
#include "package/version_floor.h"

int UPDATE_HandOver(UPDATE_PARA_S* pstPara, const std::vector<std::string>& extraWords) {
    int iRet = UPDATE_CheckRemote(pstPara);
    if (iRet != 0) return iRet;
    // The packaged tool may be one that takes -d; this device decides.
    if (pstPara->DebugFlag == 1) {
        iRet = UPDATE_CheckDebugAllowed();
        if (iRet != 0) return iRet;
    }

    char szSrcFile[UPDATE_PATH_LEN] = {};
    char szLocalFile[UPDATE_PATH_LEN] = {};
    UPDATE_GetPackPath(pstPara, szSrcFile, szLocalFile);

    iRet = UPDATE_FetchPackage(pstPara->TransType, pstPara->Remote, pstPara->User, pstPara->Password, szSrcFile,
                               pstPara->CloudUrl);
    if (iRet != 0) {
        UPDATE_LOG("Get File failed.\n");
        UPDATE_Finish(iRet);
        return iRet;
    }

    // The packaged tool is extracted from, and run on, the copy that was
    // verified: the package is read once, where it was fetched or lies.
    UPDATE_PACK_COPY_S stCopy;
    if (UPDATE_TakePackage(szLocalFile, &stCopy) != 0) {
        UPDATE_LOG("Get patifition failed. BinFile:%s\n", szLocalFile);
        UPDATE_LOG("update failed! please try again!\n");
        UPDATE_Finish(-1);
        return -1;
    }
    std::unique_ptr<UPDATE_FILE_TABLE_S> pstTable = UPDATE_ReadPackHeadFd(stCopy.fd.get(), stCopy.szSource);
    if (!pstTable) {
        UPDATE_LOG("update failed! please try again!\n");
        UPDATE_Finish(-1);
        return -1;
    }

    const UPDATE_FILE_S& stTool = UPDATE_ToolFile(*pstTable);
    if (stTool.FileLength == 0) {
        UPDATE_LOG("RelocateUpdate failed.\n");
        UPDATE_Finish(-1);
        return -1;
    }

    // The packaged tool is run only from a package that, on a device that
    // trusts keys, its maker signed, and whose payload matches.
    iRet = UPDATE_VerifyPackCopy(&stCopy);
    if (iRet == 0) iRet = UPDATE_CheckVersionFloor(stCopy.stHead.szVersionInfo);
    if (iRet != 0) {
        UPDATE_Finish(iRet);
        return iRet;
    }

    iRet = UPDATE_ExtractToolFrom(&stTool, stCopy);
    if (iRet != 0) {
        UPDATE_LOG("RelocateUpdate failed.\n");
        UPDATE_Finish(iRet);
        return iRet;
    }
    iRet = UPDATE_CheckToolArch(UPDATE_BUSYBOX_PATH, 0, UINT64_MAX);
    if (iRet != 0) {
        UPDATE_Finish(iRet);
        return iRet;
    }

    char szDir[UPDATE_PATH_LEN] = {};
    iRet = UPDATE_GetPackDir(UPDATE_PACKAGE_TMP_PATH, szDir, sizeof(szDir));
    if (iRet != 0) return iRet;

    std::vector<std::string> words = UPDATE_EncodeParaWords(pstPara, extraWords);
    if (!UPDATE_PackCopyInPlace(stCopy)) {
        UPDATE_LOG("package copy %s is no longer the verified one, refused.\n", UPDATE_PACKAGE_TMP_PATH);
        UPDATE_Finish(-1);
        return -1;
    }
    return UPDATE_LaunchToolWords(szDir, words);
}
