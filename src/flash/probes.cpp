#include "flash/probes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "foundation/log.h"
#include "foundation/run_context.h"
#include "foundation/shell.h"

namespace {

// Runs "cat /proc/cmdline" and looks for the name in its first 255 characters.
int ReadRootFsProbe(const char* pszName) {
    UniquePipe pipe(popen("cat /proc/cmdline", "r"));
    if (!pipe) return -1;
    char szLine[256] = {};
    if (!fgets(szLine, sizeof(szLine), pipe.get())) return -1;
    return std::strstr(szLine, pszName) ? 0 : -1;
}

// The kernel command line does not change while the system runs, and the
// writers ask for every image they write: each probe runs once per run.
int ProbeRootFs(UPDATE_RUN_PROBE_S& probe, const char* pszName) {
    std::call_once(probe.once, [&probe, pszName] { probe.iResult = ReadRootFsProbe(pszName); });
    return probe.iResult;
}

}  // namespace

int UPDATE_CountMtdParts() {
    UniqueFile file(std::fopen("/proc/mtd", "r"));
    if (!file) {
        UPDATE_LOG("Failed to open %s\n", std::strerror(errno));
        return 0;
    }
    char szLine[512];
    int iCount = 0;
    while (std::fgets(szLine, sizeof(szLine), file.get())) {
        if (std::strncmp(szLine, "mtd", 3) == 0) ++iCount;
    }
    return iCount;
}

void UPDATE_KillJffs2Gc() {
    int iParts = UPDATE_CountMtdParts();
    for (int i = 0; i < iParts; ++i) {
        char szCmd[64];
        text::Format(szCmd, sizeof(szCmd), "killall -9 jffs2_gcd_mtd%d", i);
        UPDATE_LOG("kill cmd %s\n", szCmd);
        (void)UPDATE_ShellCmd(szCmd);
    }
}

int UPDATE_IsRootYaffs2() { return ProbeRootFs(UPDATE_Run().stRootFs.stYaffs2, "yaffs2"); }
int UPDATE_IsRootJffs2() { return ProbeRootFs(UPDATE_Run().stRootFs.stJffs2, "jffs2"); }
int UPDATE_IsRootSquashfs() { return ProbeRootFs(UPDATE_Run().stRootFs.stSquashfs, "squashfs"); }
