#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>

struct UPDATE_PARA_S;

// Carries out the update of a parsed request, watches it, reports and reboots.
int UPDATE_RunUpdate(UPDATE_PARA_S* pstPara);
int UPDATE_InitMutex();
int UPDATE_StartThread(void (*pfnRoutine)(UPDATE_PARA_S*), UPDATE_PARA_S* pstArg);
int UPDATE_Watch();

// What the watch loop follows besides its own progress state: the progress
// file that a relaunched update tool writes while this process waits for it.
struct UPDATE_RATE_STAMP_S {
    bool bExists = false;
    int64_t llMtimeNs = 0;
    std::string text;
    bool operator==(const UPDATE_RATE_STAMP_S& o) const {
        return bExists == o.bExists && llMtimeNs == o.llMtimeNs && text == o.text;
    }
    bool operator!=(const UPDATE_RATE_STAMP_S& o) const { return !(*this == o); }
};
UPDATE_RATE_STAMP_S UPDATE_ReadRateStamp();

// One poll of the watch loop, apart from the sleep: the stall rule with the
// relaunched tool's progress counted as progress too.
// A flash writer that runs counts as activity too, up to its own limit.
struct UPDATE_WATCH_S {
    uint32_t ulBest = 0;
    uint32_t ulIdle = 0;
    uint32_t ulWriterPolls = 0;  // polls with only a running writer since the last progress
    UPDATE_RATE_STAMP_S stLastRate;
};
// Returns 1 when the watch ends with *plResult set, 0 to go on polling.
int UPDATE_WatchPoll(UPDATE_WATCH_S* pstWatch, bool bToolRunning, const UPDATE_RATE_STAMP_S& stRate,
                     bool bWriterRunning, int32_t* plResult);
// True once the polls say the run has stalled.
bool UPDATE_WatchStalled(const UPDATE_WATCH_S& stWatch);
