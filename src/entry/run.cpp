#include "entry/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "apply/direct.h"
#include "common/replace_file.h"
#include "common/unique_fd.h"
#include "apply/relaunch.h"
#include "common/result_codes.h"
#include "foundation/log.h"
#include "foundation/para.h"
#include "entry/reboot.h"
#include "entry/report.h"
#include "foundation/run_context.h"
#include "foundation/runctl.h"
#include "foundation/status_json.h"
#include "bootenv/recovery.h"
#include "foundation/shell.h"
#include "entry/worker.h"
#include "fetch/progress.h"
#include "flash/lock.h"

namespace {

// How long a finished run waits for its worker's last steps.
constexpr uint64_t kWorkerEndWaitMs = 30 * 1000;
// The unit of the watch limits: the longest the watch waits between two
// looks; the worker's end wakes it at once.
constexpr int kWatchPollMs = 1000;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr std::size_t kRateTextLen = 32;

struct ThreadStart {
    void (*pfnRoutine)(UPDATE_PARA_S*);
    UPDATE_PARA_S* pstArg;
};

void* ThreadMain(void* pv) {
    ThreadStart st = *static_cast<ThreadStart*>(pv);
    delete static_cast<ThreadStart*>(pv);
    st.pfnRoutine(st.pstArg);
    UPDATE_Run().stWorker.bThreadDone.store(true);
    return nullptr;
}

// How long a worker whose body has ended may take to return from its thread.
constexpr uint64_t kWorkerReturnWaitMs = 1000;
constexpr uint32_t kWorkerReturnPollMs = 5;

// Before the process may exit, a worker that has ended is joined: its
// thread's own clean-up (the per-thread state a library such as the TLS
// library behind libcurl frees when the thread ends) must not run beside the
// exit handlers that free the same state. A worker still busy (a stalled or
// stopped run) is detached and ends with the process, as before.
void ReleaseWorkerThread() {
    UPDATE_RUN_WORKER_S& stWorker = UPDATE_Run().stWorker;
    if (!stWorker.bThreadHeld) return;
    stWorker.bThreadHeld = false;
    const UPDATE_PLATFORM_S& stPlatform = UPDATE_Run().stPlatform;
    const uint64_t ullDeadlineMs = stPlatform.pfnMonotonicMs() + kWorkerReturnWaitMs;
    while (!stWorker.bThreadDone.load() && !UPDATE_WorkerRunning() &&
           stPlatform.pfnMonotonicMs() < ullDeadlineMs) {
        stPlatform.pfnSleepMs(kWorkerReturnPollMs);
    }
    if (stWorker.bThreadDone.load()) {
        (void)pthread_join(stWorker.thread, nullptr);
    } else {
        (void)pthread_detach(stWorker.thread);
    }
}

// After a success the worker still writes the update record and removes its
// temporary files; give it the time to finish before the process may end.
void WaitForWorkerEnd() {
    const UPDATE_PLATFORM_S& stPlatform = UPDATE_Run().stPlatform;
    const uint64_t ullDeadlineMs = stPlatform.pfnMonotonicMs() + kWorkerEndWaitMs;
    for (uint64_t ullNowMs = stPlatform.pfnMonotonicMs(); UPDATE_WorkerRunning() && ullNowMs < ullDeadlineMs;
         ullNowMs = stPlatform.pfnMonotonicMs()) {
        (void)UPDATE_AwaitWorkerEnd(static_cast<int>(ullDeadlineMs - ullNowMs) + 1);
    }
}

}  // namespace

UPDATE_RATE_STAMP_S UPDATE_ReadRateStamp() {
    UPDATE_RATE_STAMP_S st;
    // Only a regular file is read: a FIFO put at the path would block the
    // watch loop for good.
    UniqueFd fd(OpenRegularFile(UPDATE_RATE_FILE, O_RDONLY));
    struct stat sb {};
    if (!fd || fstat(fd.get(), &sb) != 0) return st;
    st.bExists = true;
    st.llMtimeNs = static_cast<int64_t>(sb.st_mtim.tv_sec) * kNanosPerSecond + sb.st_mtim.tv_nsec;
    char sz[kRateTextLen] = {};
    ssize_t n = read(fd.get(), sz, sizeof(sz) - 1);
    if (n > 0) st.text.assign(sz, static_cast<std::size_t>(n));
    return st;
}

int UPDATE_WatchPoll(UPDATE_WATCH_S* pstWatch, bool bToolRunning, const UPDATE_RATE_STAMP_S& stRate,
                     bool bWriterRunning, int32_t* plResult) {
    UPDATE_STATE_S st = UPDATE_GetState();
    if (st.lResult != 0) {
        *plResult = st.lResult;
        UPDATE_LOG("err:%d!\n", static_cast<int>(st.lResult));
        return 1;
    }
    if (st.ulDone == 1 || st.ulProgress >= UPDATE_RATE_DONE) {
        *plResult = 0;
        return 1;
    }
    bool bToolProgress = bToolRunning && stRate != pstWatch->stLastRate;
    pstWatch->stLastRate = stRate;
    if (st.ulProgress > pstWatch->ulBest) {
        pstWatch->ulBest = st.ulProgress;
        pstWatch->ulIdle = 0;
        pstWatch->ulWriterPolls = 0;
    } else if (bToolProgress) {
        // A relaunched tool reports through the same progress file.
        pstWatch->ulIdle = 0;
        pstWatch->ulWriterPolls = 0;
    } else if (bWriterRunning) {
        // A slow or retrying chip: the writer is working, not stalled.
        pstWatch->ulIdle = 0;
        ++pstWatch->ulWriterPolls;
    } else {
        ++pstWatch->ulIdle;
    }
    return 0;
}

bool UPDATE_WatchStalled(const UPDATE_WATCH_S& stWatch) {
    const UPDATE_RUN_WATCH_S& stLimits = UPDATE_Run().stWatch;
    return stWatch.ulIdle > stLimits.ulStallPolls || stWatch.ulWriterPolls > stLimits.ulWriterPolls;
}

int UPDATE_InitMutex() { return pthread_mutex_init(&g_stStateMutex, nullptr); }

int UPDATE_StartThread(void (*pfnRoutine)(UPDATE_PARA_S*), UPDATE_PARA_S* pstArg) {
    UPDATE_RUN_WORKER_S& stWorker = UPDATE_Run().stWorker;
    auto* pstStart = new ThreadStart{pfnRoutine, pstArg};
    stWorker.bThreadDone.store(false);
    pthread_t tid;
    if (pthread_create(&tid, nullptr, ThreadMain, pstStart) != 0) {
        delete pstStart;
        return -1;
    }
    stWorker.thread = tid;
    stWorker.bThreadHeld = true;
    return 0;
}

int UPDATE_Watch() {
    UPDATE_LOG("Begin to start watch!\n");
    UPDATE_WATCH_S stWatch;
    stWatch.stLastRate = UPDATE_ReadRateStamp();
    int32_t lResult = 0;
    // Woken once by the worker's end; should its state not be final then,
    // the polls go on at their pace.
    bool bEndSeen = false;
    do {
        if (UPDATE_StopReason() > 0) return -1;  // a signal: the caller stops the run
        if (UPDATE_WatchPoll(&stWatch, UPDATE_RunningToolPid() != 0, UPDATE_ReadRateStamp(),
                             UPDATE_FlashWriterRunning(), &lResult)) {
            return lResult;
        }
        if (bEndSeen) {
            UPDATE_Run().stPlatform.pfnSleepMs(kWatchPollMs);
        } else {
            bEndSeen = UPDATE_AwaitWorkerEnd(kWatchPollMs);
        }
    } while (!UPDATE_WatchStalled(stWatch));
    // A real stall: nothing new starts, what does not write is ended, and
    // the writers are waited for. The device is never rebooted under one.
    UPDATE_RequestStop(UPDATE_STOP_STALL);
    UPDATE_EndRunChildren();
    return UPDATE_STALLED;
}

namespace {

// A termination signal while the run writes: no new step has started since,
// the running writers have ended, and the run ends as failed without a
// reboot (a shutdown reboots anyway; an operator who stops a run does not
// want one).
int StopOnSignal() {
    UPDATE_EndRunChildren();
    UPDATE_LOG("update stopped by signal %d, not finished!\n", UPDATE_StopReason());
    UPDATE_Finish(-1);
    UPDATE_StatusFailed(-1);
    UPDATE_UnlockFlash();
    ReleaseWorkerThread();
    UPDATE_CloseLog();
    return -1;
}

bool StoppedBySignal() { return UPDATE_StopReason() > 0; }

// A package refused (signature, floor, gate, a tool that cannot run here,
// its placement) while the device's application still runs and nothing was
// written: a reboot would restore nothing, and a program that retries the
// update would reboot the device each time. After a network fetch the
// application is stopped already and the failure reboots.
bool RefusedUntouched(int iRet) { return UPDATE_IsUntouchedRefusal(iRet) && g_bAppStopped == 0; }

// A verified update whose interrupted-update flag could not be removed: a
// reboot would start the boot loader's recovery path, so the device keeps
// running until the operator sees to it.
bool FlagStuck(int iRet) { return iRet == UPDATE_FLAG_STUCK; }

// A packaged tool that runs inside the bracket of the tool that started it
// leaves a failure to that tool, which reads its partitions back and sets
// the flag: a reboot here would cut that short.
bool LeftToStartingTool() { return UPDATE_BracketHeldByParent(); }

// The status file of the run, with the interrupted-update flag as the run found it.
void StartStatus() {
    char szFlag[UPDATE_RECOVERY_VALUE_LEN] = {};
    UPDATE_StatusStart(UPDATE_ReadRecoveryFlag(szFlag, sizeof(szFlag)) == UPDATE_ENV_VAR_SET ? szFlag : nullptr);
}

int RunDirect(UPDATE_PARA_S* pstPara) {
    UPDATE_StepScope steps;
    return UPDATE_UpdateDirect(pstPara);
}

}  // namespace

int UPDATE_RunUpdate(UPDATE_PARA_S* pstPara) {
    UPDATE_AdoptOrphans();
    UPDATE_CatchStopSignals();
    StartStatus();
    int iRet = 0;
    if (pstPara->DebugFlag == 1) {
        // Refused before anything is stopped, fetched or erased; nothing
        // changed, so nothing reboots.
        iRet = UPDATE_CheckDebugAllowed();
        if (iRet != 0) {
            UPDATE_StatusFailed(iRet);
            UPDATE_CloseLog();
            return iRet;
        }
        iRet = RunDirect(pstPara);
        if (StoppedBySignal()) return StopOnSignal();
        if (iRet != 0) UPDATE_StatusFailed(iRet);
        if (FlagStuck(iRet)) {
            UPDATE_LOG("load or update failed!err:%d\n", iRet);
            pstPara->RebootFlag = 0;
        } else if (iRet != 0) {
            UPDATE_LOG("load or update failed!\n");
            UPDATE_CloseLog();
            UPDATE_ClearTmpFiles();
            UPDATE_WaitRunChildren();
            (void)UPDATE_ShellCmd(UPDATE_DebugRebootLine().c_str());
            return iRet;
        }
        UPDATE_StatusDone();
    } else {
        if (UPDATE_InitMutex() != 0) {
            UPDATE_LOG("Init mutex failed!\n");
            UPDATE_CloseLog();
            UPDATE_Reboot();
            return -1;
        }
        if (UPDATE_StartThread(UPDATE_LoadUpdate, pstPara) != 0) {
            UPDATE_LOG("load or update failed!\n");
            UPDATE_CloseLog();
            UPDATE_Reboot();
            return -1;
        }
        iRet = UPDATE_Watch();
        if (StoppedBySignal()) return StopOnSignal();
        if (iRet != 0) {
            UPDATE_StatusFailed(iRet);
            if (pstPara->CheckFlag == 0 && (RefusedUntouched(iRet) || FlagStuck(iRet) || LeftToStartingTool())) {
                // The progress file keeps its 101 for the programs that watch it.
                UPDATE_LOG("load or update failed!err:%d\n", iRet);
                pstPara->RebootFlag = 0;
            } else if (pstPara->CheckFlag == 0) {
                UPDATE_LOG("Update failed. System reboot soon...\n");
                pstPara->RebootFlag = 1;
            } else {
                UPDATE_LOG("load or update failed!err:%d\n", iRet);
                pstPara->RebootFlag = 0;
                UPDATE_ClearTmpFiles();
            }
        } else {
            WaitForWorkerEnd();
        }
    }

    UPDATE_UnlockFlash();
    if (iRet == 0) UPDATE_ReportResult(pstPara);
    if (pstPara->RebootFlag == 1 && pstPara->CheckFlag == 0) {
        if (iRet == 0) UPDATE_LOG("Update success. System reboot now...");
        UPDATE_Reboot();
    }
    ReleaseWorkerThread();
    UPDATE_CloseLog();
    return iRet;
}
