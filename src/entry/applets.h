#pragma once
// The applet table and the start-up of the update applet.
#include "foundation/work_paths.h"

using UPDATE_APPLET_ENTRY = int (*)(int iArgc, char** ppszArgv);

struct UPDATE_APPLET_S {
    const char* pszName;
    UPDATE_APPLET_ENTRY pfnEntry;
};

constexpr unsigned UPDATE_MEM_COPY_MODE = 0700;

UPDATE_APPLET_ENTRY UPDATE_FindApplet(const char* pszName);
// What main() does: the allocator set up for the tool's large buffers, then
// UPDATE_Main; the exit status.
int UPDATE_ProcessMain(int iArgc, char** ppszArgv);
int UPDATE_Main(int iArgc, char** ppszArgv);
void UPDATE_ShowVersion(int iMode);
int UPDATE_Fix(int iValue);
int UPDATE_RunInMemory(char** ppszArgv);
