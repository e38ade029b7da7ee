#pragma once
// The tool's log: a timestamped line in /var/log/update.log and the same
// message, without prefix, on standard output.
//
// The prefix names the source module. A source file of another module says so
// after its includes:
//     #undef UPDATE_LOG_MODULE
//     #define UPDATE_LOG_MODULE "update_comm"
#include <cstdio>

#include "foundation/work_paths.h"

#define UPDATE_LOG_MODULE "update"

#define UPDATE_LOG(...) UPDATE_LogWrite(UPDATE_LOG_MODULE, __LINE__, true, __VA_ARGS__)
#define UPDATE_LOG_FILE(...) UPDATE_LogWrite(UPDATE_LOG_MODULE, __LINE__, false, __VA_ARGS__)


// The open log file, or null; opened and closed by the main thread only.
extern FILE* g_pLogFile;

void UPDATE_LogWrite(const char* pszModule, int iLine, bool bConsole, const char* pszFormat, ...)
    __attribute__((format(printf, 4, 5)));

// Opens the log file for appending (closing it first if open). On failure the
// console learns of it and logging goes on to the console only.
void UPDATE_OpenLog();
void UPDATE_CloseLog();
