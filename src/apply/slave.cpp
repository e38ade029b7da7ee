#include "apply/engine.h"

#include "apply/write_plan.h"
#include "foundation/log.h"
#include "fetch/progress.h"
#include "package/kinds.h"

namespace {

struct SlaveRow {
    UPDATE_PLAN_ROW_E eRow;
    const char* pszHeadline;
    const char* pszFailure;
    uint32_t ulProgress;  // 0: nothing reported after the row
};

const SlaveRow kSlaveRows[] = {
    {UPDATE_ROW_SLAVE_KERNEL, "update slave uImage......\n", "update slave uImage failed.\n", 90},
    {UPDATE_ROW_SLAVE_PROGRAM, "update slave program......\n", "update slave program failed.\n", 95},
    {UPDATE_ROW_SLAVE_UBOOT, "loading slave u-boot.bin....\n", "update uboot failed.\n", 0},
};

int WriteSlaveRow(const UPDATE_WRITE_PLAN_S& stPlan, const SlaveRow& row) {
    const UPDATE_PLAN_ROW_S& stRow = stPlan.astRow[row.eRow];
    if (stRow.bAbsent) {
        UPDATE_LogAbsentRow(row.eRow, stRow);
        return 0;
    }
    UPDATE_LOG("%s", row.pszHeadline);
    return UPDATE_WritePlanRow(stPlan, stRow, false);
}

}  // namespace

int UPDATE_UpdateSlave(const UPDATE_WRITE_PLAN_S& stPlan) {
    for (const auto& row : kSlaveRows) {
        if (stPlan.astRow[row.eRow].bRuns) {
            int iRet = WriteSlaveRow(stPlan, row);
            if (iRet != 0) {
                UPDATE_LOG_FILE("%s", row.pszFailure);
                return iRet;
            }
        }
        if (row.ulProgress != 0) UPDATE_ReportRate(row.ulProgress);
    }
    return 0;
}
