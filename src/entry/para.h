#pragma once
// The command line of the update applet: parsing it into the request, and
// checking what it names.
#include <cstdint>

#include "foundation/para.h"

// Returns 0, or -1 when a first-word bound failed or a word was not recognised.
int UPDATE_ParseArgs(int iArgc, char** ppszArgv, UPDATE_PARA_S* pstPara, char* pszExtraArgs);
void UPDATE_PrintUsage();
int UPDATE_CheckIpAddr(const char* pszAddr);
int UPDATE_CheckRemote(const UPDATE_PARA_S* pstPara);
void UPDATE_LogPara(int iArgc, char** ppszArgv, const UPDATE_PARA_S* pstPara);
