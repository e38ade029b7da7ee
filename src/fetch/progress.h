#pragma once
// Shared progress state of a run, the progress file that other programs watch,
// and the state of an HTTP download with its status file.
#include <pthread.h>

#include <cstdint>

#include "foundation/work_paths.h"

constexpr uint32_t UPDATE_RATE_WRITTEN = 99;  // every write done, the run finishing
constexpr uint32_t UPDATE_RATE_DONE = 100;
constexpr uint32_t UPDATE_RATE_FAILED = 101;

struct UPDATE_STATE_S {
    int32_t lResult;      // 0 while no result is known, else the failure code
    uint32_t ulProgress;  // percent, 0 to 100
    uint32_t ulDone;      // 1 when a verification-only run has passed
};

constexpr uint32_t DOWNLOAD_STAT_RUNNING = 0;
constexpr uint32_t DOWNLOAD_STAT_START = 1;
constexpr uint32_t DOWNLOAD_STAT_TOOSMALL = 2;
constexpr uint32_t DOWNLOAD_STAT_FAIL = 4;

constexpr unsigned UPDATE_DOWNLOAD_URL_LEN = 256;
constexpr unsigned UPDATE_DOWNLOAD_FILE_LEN = 128;

struct UPDATE_DOWNLOAD_S {
    double dTotal;
    double dNow;
    uint32_t DownladRate;
    uint32_t Stat;
    char szUrl[UPDATE_DOWNLOAD_URL_LEN];
    char szFile[UPDATE_DOWNLOAD_FILE_LEN];
};

extern UPDATE_STATE_S g_stUpdateState;
extern UPDATE_DOWNLOAD_S g_stDownload;
extern pthread_mutex_t g_stStateMutex;

void UPDATE_SetState(int32_t lResult, uint32_t ulProgress, uint32_t ulDone);
void UPDATE_ReportRate(uint32_t ulRate);
void UPDATE_Finish(int32_t lCode);
int UPDATE_InitDownloadStat(UPDATE_DOWNLOAD_S* pstDownload);
int UPDATE_WriteDownloadStat();
void UPDATE_ReadDownloadStat(uint32_t* pulRate, uint32_t* pulStat);
void UPDATE_MergeDownloadRate(uint32_t* pulRate);
// A consistent copy of the shared state, taken under the mutex.
UPDATE_STATE_S UPDATE_GetState();

// Holds g_stStateMutex for its lifetime.
class UPDATE_StateLock {
public:
    UPDATE_StateLock() { pthread_mutex_lock(&g_stStateMutex); }
    ~UPDATE_StateLock() { pthread_mutex_unlock(&g_stStateMutex); }
    UPDATE_StateLock(const UPDATE_StateLock&) = delete;
    UPDATE_StateLock& operator=(const UPDATE_StateLock&) = delete;
};
