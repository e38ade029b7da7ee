#pragma once
#include "foundation/run_context.h"

struct UPDATE_PARA_S;

constexpr unsigned UPDATE_ANSWER_LEN = UPDATE_RUN_ANSWER_LEN;

// Body of the worker thread; its outcome reaches the main thread only through
// the shared progress state.
void UPDATE_LoadUpdate(UPDATE_PARA_S* pstPara);
// 0 when the operator confirmed the boot loader update on the console.
int UPDATE_ConfirmUboot();
// Reads an answer from standard input; 0 when a carriage return ended it, -1
// when the input ended or failed first.
int UPDATE_ReadAnswer(char* pszAnswer);

// Whether a worker thread of this process is still running.
bool UPDATE_WorkerRunning();

// Marks the worker as running for its lifetime; its end wakes a waiting
// UPDATE_AwaitWorkerEnd.
struct UPDATE_WorkerScope {
    UPDATE_WorkerScope();
    ~UPDATE_WorkerScope();
    UPDATE_WorkerScope(const UPDATE_WorkerScope&) = delete;
    UPDATE_WorkerScope& operator=(const UPDATE_WorkerScope&) = delete;
};

// Waits until the worker has ended, at most iTimeoutMs (a signal that
// interrupts the wait ends it early). True when no worker runs any more.
bool UPDATE_AwaitWorkerEnd(int iTimeoutMs);
