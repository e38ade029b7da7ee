#pragma once
#include <string>
#include <vector>
// Running the update tool that a package carries on the same package.
#include <sys/types.h>

#include <cstdint>

#include "apply/job.h"
#include "common/result_codes.h"
#include "foundation/work_paths.h"

// The extracted or copied tool: root's alone, runnable.
constexpr mode_t UPDATE_TOOL_FILE_MODE = 0700;

struct UPDATE_PACK_COPY_S;

int UPDATE_RelaunchTool(UPDATE_JOB_S* pstJob, UPDATE_LINK_S* pstLink);
// Whether the last UPDATE_RelaunchTool started the packaged tool.
bool UPDATE_ToolLaunched();
// Whether the pass takes the relaunch road (the pass asks for the update
// tool and the package carries one).
bool UPDATE_PassRelaunches(const UPDATE_JOB_S* pstJob);
// Before anything is stopped: the packaged tool and, when the package must
// be copied to /tmp first, the package fit the room left in /tmp. 0, or -1
// after the refusal is logged.
int UPDATE_CheckRelaunchRoom(const UPDATE_JOB_S* pstJob);
int UPDATE_ExtractTool(const UPDATE_FILE_S* pstFile, const char* pszBinFile);
// The same from the run's verified copy, into a fresh busybox in the working directory.
int UPDATE_ExtractToolFrom(const UPDATE_FILE_S* pstFile, const UPDATE_PACK_COPY_S& stCopy);
// Links szLinkFile to the package; with iPackFd >= 0 to the file open on it
// (the verified copy) rather than to whatever szPackFile names.
int UPDATE_LinkPackage(UPDATE_LINK_S* pstLink, int iPackFd = -1);
// Runs the working directory's busybox as the update applet with "-local DIR OPTIONS -loop" and
// waits for it; returns its status as the shell would judge it.
int UPDATE_LaunchTool(const char* pszDir, const char* pszUpdatePara);
// The same with the option words given one by one: each reaches the tool as
// one word, whatever blanks it holds.
int UPDATE_LaunchToolWords(const char* pszDir, const std::vector<std::string>& words);
void UPDATE_GetPackPath(const UPDATE_PARA_S* pstPara, char* pszSrcFile, char* pszLocalFile);

// Downloaded code is never run unchecked: 0 when the payload CRC of the
// package matches the CRC number of its own version text, else -4 with
// "update check crc failed.\n" logged.
int UPDATE_CheckToolPackage(const char* pszBinFile);

// 0 when the tool image (ullLength bytes at ullOffset of pszPath) is an ELF
// executable for this tool's own machine or a "#!" script; else
// UPDATE_TOOL_FOREIGN with a log line that names both machines.
int UPDATE_CheckToolArch(const char* pszPath, uint64_t ullOffset, uint64_t ullLength);

// The tool that the request would relaunch from the package, checked
// before anything is stopped: 0 when the request does not relaunch (no
// UPDATE_TYPE_UPDATE in it, no tool in the package) or the tool runs here.
int UPDATE_CheckPackagedTool(const UPDATE_PARA_S* pstPara, const char* pszBinFile, const UPDATE_FILE_TABLE_S* pstTable);

// Process id of the relaunched tool while it runs, else 0.
pid_t UPDATE_RunningToolPid();
