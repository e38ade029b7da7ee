#pragma once
#include <sys/types.h>

#include "apply/job.h"
#include "common/work_paths.h"

constexpr mode_t UPDATE_CUSTOM_ZIP_MODE = 0600;

// The executable whose fresh copy at /tmp/busybox runs the flash applets of
// the writing road: the running tool itself unless set (an in-process driver
// that is not the tool names the tool).
void UPDATE_SetAppletSource(const char* pszPath);

// One pass of a package update: writes the images of the pass's kinds, or
// lets the package's own tool do it.
int UPDATE_UpdatePackage(UPDATE_JOB_S* pstJob, UPDATE_LINK_S* pstLink);
struct UPDATE_WRITE_PLAN_S;
struct UPDATE_PLAN_ROW_S;
// Writes one checked row of the plan into its partition (marking the pass
// started first); its "read FileName" line goes to the console too when
// bOnConsole, else to the log file only.
int UPDATE_WritePlanRow(const UPDATE_WRITE_PLAN_S& stPlan, const UPDATE_PLAN_ROW_S& stRow, bool bOnConsole);
// The slave-board images of a pass, as its checked write plan has them.
int UPDATE_UpdateSlave(const UPDATE_WRITE_PLAN_S& stPlan);
// Splits the request into passes and runs each through the engine.
int UPDATE_UpdateByFile(UPDATE_JOB_S* pstJob);
int UPDATE_RunPass(UPDATE_JOB_S* pstJob);
// Checks the write plan of every pass UPDATE_UpdateByFile would run, writing
// nothing: 0, or -1 after the refusal is logged.
int UPDATE_CheckByFile(UPDATE_JOB_S* pstJob);
