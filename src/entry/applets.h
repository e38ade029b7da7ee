#pragma once
// The applet table and the start-up of the update applet.

using UPDATE_APPLET_ENTRY = int (*)(int iArgc, char** ppszArgv);

struct UPDATE_APPLET_S {
    const char* pszName;
    UPDATE_APPLET_ENTRY pfnEntry;
};

constexpr const char* UPDATE_MEM_COPY_PATH = "/tmp/memupdate";
constexpr unsigned UPDATE_MEM_COPY_MODE = 0700;
constexpr const char* UPDATE_TOOL_COPY_PATH = "/tmp/busybox";

UPDATE_APPLET_ENTRY UPDATE_FindApplet(const char* pszName);
int UPDATE_Main(int iArgc, char** ppszArgv);
void UPDATE_ShowVersion(int iMode);
int UPDATE_Fix(int iValue);
int UPDATE_RunInMemory(char** ppszArgv);
