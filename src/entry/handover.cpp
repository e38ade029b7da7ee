#include "entry/handover.h"

#include <memory>

#include "apply/job.h"
#include "apply/relaunch.h"
#include "build_config.h"
#include "entry/log.h"
#include "entry/para.h"
#include "fetch/fetch.h"
#include "fetch/progress.h"
#include "flash/layout.h"
#include "package/location.h"
#include "package/pack_format.h"
#include "package/pack_sign.h"

int UPDATE_HandOver(UPDATE_PARA_S* pstPara, const char* pszExtraArgs) {
    int iRet = UPDATE_CheckRemote(pstPara);
    if (iRet != 0) return iRet;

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

    std::unique_ptr<UPDATE_FILE_TABLE_S> pstTable = UPDATE_ReadPackHead(szLocalFile);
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

    // The packaged tool is run only from a package whose payload matches and,
    // on a device that trusts keys, that its maker signed.
    iRet = UPDATE_CheckToolPackage(szLocalFile);
    if (iRet == 0) iRet = UPDATE_CheckPackSign(szLocalFile, UPDATE_BUILD_TRUST_DIR);
    if (iRet != 0) {
        UPDATE_Finish(iRet);
        return iRet;
    }

    iRet = UPDATE_ExtractTool(&stTool, szLocalFile);
    if (iRet != 0) {
        UPDATE_LOG("RelocateUpdate failed.\n");
        UPDATE_Finish(iRet);
        return iRet;
    }
    iRet = UPDATE_CheckToolArch(UPDATE_EXTRACTED_TOOL, 0, UINT64_MAX);
    if (iRet != 0) {
        UPDATE_Finish(iRet);
        return iRet;
    }

    char szDir[UPDATE_PATH_LEN] = {};
    iRet = UPDATE_GetPackDir(szLocalFile, szDir, sizeof(szDir));
    if (iRet != 0) return iRet;

    char szUpdatePara[UPDATE_PATH_LEN] = {};
    UPDATE_EncodePara(pstPara, pszExtraArgs, szUpdatePara);
    return UPDATE_LaunchTool(szDir, szUpdatePara);
}
