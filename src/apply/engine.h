#pragma once
#include <sys/types.h>

#include "apply/job.h"
#include "apply/write_plan.h"
#include "foundation/work_paths.h"

constexpr mode_t UPDATE_CUSTOM_ZIP_MODE = 0600;

struct UPDATE_WRITE_PLAN_S;
struct UPDATE_REQUEST_PLAN_S;

// One pass of a package update: writes the images of the pass's kinds, or
// lets the package's own tool do it. With a checked plan of the pass, runs
// exactly its rows (only the programs it runs are looked for again, once
// /tmp/busybox is in place); without one, plans the pass itself first.
// UPDATE_UpdatePackage runs one pass on its own: inside its own bracket of
// the interrupted-update flag (see bootenv/recovery.h) unless one is open.
int UPDATE_UpdatePackage(UPDATE_JOB_S* pstJob, UPDATE_LINK_S* pstLink);
int UPDATE_UpdatePackagePlan(UPDATE_JOB_S* pstJob, UPDATE_LINK_S* pstLink, const UPDATE_WRITE_PLAN_S* pstChecked);
// Writes one checked row of the plan into its partition with the row's
// checked commands; its "read FileName" line goes to the console too for
// the rows that say so, else to the log file only.
int UPDATE_WritePlanRow(const UPDATE_WRITE_PLAN_S& stPlan, UPDATE_PLAN_ROW_E eRow);
// The slave-board images of a pass, as its checked write plan has them.
int UPDATE_UpdateSlave(const UPDATE_WRITE_PLAN_S& stPlan);
// Splits the request into passes and runs each through the engine, each
// planned right before it runs, inside the caller's bracket.
int UPDATE_UpdateByFile(UPDATE_JOB_S* pstJob);
// Runs the passes of a checked request plan, each exactly as checked.
int UPDATE_UpdateByPlan(UPDATE_JOB_S* pstJob, const UPDATE_REQUEST_PLAN_S& stPlan);
int UPDATE_RunPass(UPDATE_JOB_S* pstJob);
// Checks the write plan of every pass UPDATE_UpdateByFile would run, writing
// nothing: 0, or -1 after the refusal is logged.
int UPDATE_CheckByFile(UPDATE_JOB_S* pstJob);
// The same, keeping every pass's checked plan in *pstPlan for
// UPDATE_UpdateByPlan.
int UPDATE_CheckByFilePlan(UPDATE_JOB_S* pstJob, UPDATE_REQUEST_PLAN_S* pstPlan);
