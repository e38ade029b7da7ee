#include "entry/handover.h"

#include "entry/log.h"
#include "entry/para.h"

int UPDATE_HandOver(UPDATE_PARA_S* pstPara, const char* /*pszExtraArgs*/) {
    int iRet = UPDATE_CheckRemote(pstPara);
    if (iRet != 0) return iRet;
    // Fetching the package and running its own tool are not part of this build yet.
    UPDATE_LOG("hand-over to the packaged update tool is not available in this build\n");
    return -1;
}
