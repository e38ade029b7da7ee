#include "entry/report.h"

#include <cstdio>

#include "common/fixed_text.h"
#include "foundation/log.h"
#include "foundation/para.h"
#include "board/layout.h"
#include "foundation/shell.h"
#include "board/kinds.h"
#include "package/version_source.h"

#undef UPDATE_LOG_MODULE
#define UPDATE_LOG_MODULE "update_comm"

void UPDATE_ReportResult(const UPDATE_PARA_S* pstPara) {
    uint32_t ulType = pstPara->UpdateType;
    if (ulType & UPDATE_TYPE_UPDATE) return;
    if (UPDATE_IsFullUpdate(ulType, g_pstFlashLayout->ulSupportMask)) {
        UPDATE_LOG("update all success!\n");
        return;
    }
    for (unsigned uBit = 0; uBit < UPDATE_TYPE_COUNT; ++uBit) {
        const uint32_t ulKind = 1u << uBit;
        const char* pszName = UPDATE_FindKind(ulKind)->pszResultName;
        if ((ulType & ulKind) && pszName) UPDATE_LOG("update %s success!\n", pszName);
    }
}

void UPDATE_WriteRecordLog(const char* pszPackVersion) {
    char szPub[UPDATE_VERSION_LEN] = "Unknown";
    char szInner[UPDATE_VERSION_LEN] = "Unknown";
    char szDate[UPDATE_BUILD_DATE_LEN] = {};
    char szTime[UPDATE_BUILD_TIME_LEN] = {};
    (void)UPDATE_GetLocalVersion(szPub, szInner, szDate, szTime);

    FILE* pFile = std::fopen(UPDATE_RECORD_LOG_PATH, "w+");
    if (!pFile) {
        std::printf("Open recent update log file %s failed\n", UPDATE_RECORD_LOG_PATH);
        std::fflush(stdout);
        return;
    }
    std::fprintf(pFile, "Previous Verion: %s\n", szInner);
    std::fprintf(pFile, "Upgraded Verion: %s\n", pszPackVersion);
    std::fflush(pFile);
    char szDateCmd[UPDATE_PATH_LEN];
    if (text::Format(szDateCmd, sizeof(szDateCmd), "date>>%s", UPDATE_RECORD_LOG_PATH)) {
        (void)UPDATE_ShellCmd(szDateCmd);
    }
    std::fclose(pFile);
}
