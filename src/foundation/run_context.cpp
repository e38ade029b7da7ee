#include "foundation/run_context.h"

#include <time.h>

#include <new>

#include "foundation/shell.h"

namespace {

// One nanosleep, as sleep(3) does it: a signal ends the sleep early.
void SystemSleepMs(uint32_t ulMs) {
    const timespec stPause = {static_cast<time_t>(ulMs / 1000), static_cast<long>(ulMs % 1000) * 1000000L};
    (void)nanosleep(&stPause, nullptr);
}

uint64_t SystemMonotonicMs() {
    timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

UPDATE_PLATFORM_S UPDATE_SystemPlatform() {
    return UPDATE_PLATFORM_S{UPDATE_SystemRunProgram, UPDATE_SystemRunShell, SystemSleepMs, SystemMonotonicMs,
                             nullptr};
}

UPDATE_RUN_S& UPDATE_Run() {
    static UPDATE_RUN_S* const s_pstRun = new UPDATE_RUN_S();
    return *s_pstRun;
}

void UPDATE_ResetRun() {
    UPDATE_RUN_S& stRun = UPDATE_Run();
    stRun.~UPDATE_RUN_S();
    new (&stRun) UPDATE_RUN_S();
}
