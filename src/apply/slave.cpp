#include "apply/engine.h"

#include "apply/write_plan.h"
#include "foundation/log.h"
#include "fetch/progress.h"
#include "board/kinds.h"

int UPDATE_UpdateSlave(const UPDATE_WRITE_PLAN_S& stPlan) {
    for (uint32_t i = 0; i < UPDATE_ROW_NUM; ++i) {
        const UPDATE_PLAN_ROW_DEF_S& stDef = g_astPlanRows[i];
        if (!stDef.bSlave) continue;
        const auto eRow = static_cast<UPDATE_PLAN_ROW_E>(i);
        const UPDATE_PLAN_ROW_S& stRow = stPlan.astRow[i];
        if (stRow.bRuns && stRow.bAbsent) {
            UPDATE_LogAbsentRow(eRow, stRow);
        } else if (stRow.bRuns) {
            UPDATE_LOG("%s", stDef.pszHeadline);
            int iRet = UPDATE_WritePlanRow(stPlan, eRow);
            if (iRet != 0) {
                UPDATE_LOG_FILE("%s", stDef.pszFailure);
                return iRet;
            }
        }
        if (stDef.ulProgress != 0) UPDATE_ReportRate(stDef.ulProgress);
    }
    return 0;
}
