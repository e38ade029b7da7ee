#pragma once
// Run control: whether the run may still start work, the signals that stop
// it, and the processes it has started (directly or through a relaunched
// tool), among them the flash writers that must never be cut off.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// In the environment of a packaged tool that the run starts inside its
// interrupted-update bracket (with the run's lock, without which it counts
// for nothing): the flag is the starting tool's to set and clear.
constexpr const char* UPDATE_BRACKET_ENV = "UPDATE_FLAG_HELD";
constexpr const char* UPDATE_BRACKET_ENV_ENTRY = "UPDATE_FLAG_HELD=1";

// Why a run stops before its end.
constexpr int UPDATE_STOP_NONE = 0;
constexpr int UPDATE_STOP_STALL = -1;  // the watch loop saw no progress; else the signal number

// Asks the run to stop: from now on no step starts a new child process.
// Async-signal-safe.
void UPDATE_RequestStop(int iReason);
// UPDATE_STOP_NONE, UPDATE_STOP_STALL or the signal that asked.
int UPDATE_StopReason();

// Marks the calling thread as running the steps of the update for the
// lifetime of the object: once a stop has been requested, its children are
// refused (the outcome code of the main thread may still run its commands).
class UPDATE_StepScope {
public:
    UPDATE_StepScope();
    ~UPDATE_StepScope();
    UPDATE_StepScope(const UPDATE_StepScope&) = delete;
    UPDATE_StepScope& operator=(const UPDATE_StepScope&) = delete;
};
// False when the calling thread runs steps and a stop has been requested.
bool UPDATE_MayStartChild();
// Held by a runner from that test until its child has started (exec'd), so
// that ending the run's children never misses one being started just then.
std::unique_lock<std::mutex> UPDATE_LockChildStart();

// SIGTERM, SIGINT and SIGHUP request a stop instead of ending the process.
void UPDATE_CatchStopSignals();
// The process becomes the reaper of every orphan among its descendants
// (PR_SET_CHILD_SUBREAPER), so that a writer whose parent died is still
// known to be the run's.
void UPDATE_AdoptOrphans();

// Flash writer programs, by the name of the program or, for an applet of a
// multi-call executable ("/tmp/busybox flashcp ..."), of its first argument.
bool UPDATE_IsFlashWriter(const std::vector<std::string>& argv);

// What the tool started a child as, recorded when it starts it (under
// UPDATE_LockChildStart) and cleared when it has waited for it. A writer
// and everything it starts count as writers, whatever their program; an
// update tool of the run counts as one while a writer runs under it.
enum UPDATE_MARK_E { UPDATE_MARK_WRITER = 1, UPDATE_MARK_TOOL = 2 };
void UPDATE_MarkChild(pid_t iPid, UPDATE_MARK_E eMark);
void UPDATE_UnmarkChild(pid_t iPid);

// Whether the process holds an MTD or UBI device open for writing (its
// descriptors in /proc).
bool UPDATE_HoldsFlashForWriting(pid_t iPid);

struct UPDATE_CHILD_S {
    pid_t iPid;
    pid_t iParentPid;
    bool bWriter;       // a flash writer (marked, named, or holding flash open for writing), or started by one
    bool bHoldsWriter;  // a flash writer runs among its descendants
    bool bTool;         // an update tool of the run: asked to stop with SIGTERM, never killed while it writes
    // The update tool itself or anything under it: all of it counts as
    // writing while it runs (it may run writers the run does not know as
    // such: a script, a device store); only the tool is signalled.
    bool bUnderTool;
};
// The live descendants of this process (ended ones not yet reaped are left out).
std::vector<UPDATE_CHILD_S> UPDATE_ListRunChildren();
bool UPDATE_FlashWriterRunning();

// Seconds the run's children that do not write get to end after SIGTERM
// before they are killed.
constexpr unsigned UPDATE_CHILD_GRACE_SECONDS = 10;
// Ends what the run started except the flash writers and what they started:
// SIGTERM at once (an update tool of the run gets it even while it writes:
// it then starts nothing new and waits for its own writers; nothing under
// it is signalled when the run stops for a signal), SIGKILL after the grace
// to those that no longer hold a writer; returns when every descendant has
// ended, however long the writers (and, on a signal, the update tools'
// subtrees) take.
void UPDATE_EndRunChildren();
// Before a reboot: waits for every descendant; those that do not write and
// run under no update tool of the run are ended as above once the grace
// has passed.
void UPDATE_WaitRunChildren();
