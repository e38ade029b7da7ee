#pragma once
#include "apply/job.h"

constexpr const char* UPDATE_OEM_DIR = "/tmp/oem";
constexpr const char* UPDATE_CUSTOM_ZIP = "/tmp/custom.zip";
constexpr const char* UPDATE_TOOL_ALT = "/tmp/update";

// One pass of a package update: writes the images of the pass's kinds, or
// lets the package's own tool do it.
int UPDATE_UpdatePackage(UPDATE_JOB_S* pstJob, UPDATE_LINK_S* pstLink);
// The slave-board images of a pass.
int UPDATE_UpdateSlave(UPDATE_JOB_S* pstJob);
// Splits the request into passes and runs each through the engine.
int UPDATE_UpdateByFile(UPDATE_JOB_S* pstJob);
int UPDATE_RunPass(UPDATE_JOB_S* pstJob);
