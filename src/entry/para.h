#pragma once
// The command line of the update applet: parsing it into the request, and
// checking what it names.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/para.h"

// Returns 0, or -1 when a first-word bound failed or a word was not recognised.
// The unrecognised words go to pszExtraArgs, each followed by a blank, and,
// when pExtraWords is given, each as one word there (for the hand-over, so
// that a word with blanks in it reaches the packaged tool as one word).
int UPDATE_ParseArgs(int iArgc, char** ppszArgv, UPDATE_PARA_S* pstPara, char* pszExtraArgs,
                     std::vector<std::string>* pExtraWords = nullptr);
void UPDATE_PrintUsage();
int UPDATE_CheckIpAddr(const char* pszAddr);
int UPDATE_CheckRemote(const UPDATE_PARA_S* pstPara);
void UPDATE_LogPara(int iArgc, char** ppszArgv, const UPDATE_PARA_S* pstPara);
