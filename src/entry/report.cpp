#include "entry/log.h"
#include "entry/para.h"
#include "flash/layout.h"
#include "package/kinds.h"

#undef UPDATE_LOG_MODULE
#define UPDATE_LOG_MODULE "update_comm"

void UPDATE_ReportResult(const UPDATE_PARA_S* pstPara) {
    uint32_t ulType = pstPara->UpdateType;
    if (ulType & UPDATE_TYPE_UPDATE) return;
    if ((ulType & UPDATE_TYPE_ALL) == (g_pstFlashLayout->ulSupportMask & UPDATE_TYPE_ALL)) {
        UPDATE_LOG("update all success!\n");
        return;
    }
    for (unsigned uBit = 0; uBit <= 10; ++uBit) {
        const char* pszName = g_apszKindResultName[uBit];
        if ((ulType & (1u << uBit)) && pszName) UPDATE_LOG("update %s success!\n", pszName);
    }
}
