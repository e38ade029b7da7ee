#pragma once
// A test's run of the tool: the process's run context (foundation/run_context.h)
// and the progress records start as a new process has them and are put back
// so at the end, whatever the test changed in them (a fake platform, watch
// limits, a lock, a bracket, ...).
#include <cstring>
#include <string>

#include "fetch/progress.h"
#include "foundation/run_context.h"

namespace testsupport {

inline void ResetRunState() {
    UPDATE_ResetRun();
    std::memset(&g_stUpdateState, 0, sizeof(g_stUpdateState));
    std::memset(&g_stDownload, 0, sizeof(g_stDownload));
}

// A program's words as one line, as a fake program runner records them.
inline std::string JoinWords(char* const* ppszArgv) {
    std::string line;
    for (char* const* pp = ppszArgv; *pp; ++pp) line += (pp == ppszArgv ? "" : " ") + std::string(*pp);
    return line;
}

class RunScope {
public:
    RunScope() { ResetRunState(); }
    ~RunScope() { ResetRunState(); }
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    UPDATE_RUN_S& Run() { return UPDATE_Run(); }
    UPDATE_PLATFORM_S& Platform() { return UPDATE_Run().stPlatform; }
};

}  // namespace testsupport
