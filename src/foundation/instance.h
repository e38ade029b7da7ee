#pragma once
// The single-instance rule of the update applet: an exclusive lock on a
// file in /run (root's alone: no other user can create, hold or replace
// it), taken before the run copies, writes or reboots anything.
// The descriptor is close-on-exec and its name is kept out of the
// environment: only the re-execution from /tmp/memupdate and the update
// tools the run starts itself ("-loop", the hand-over) receive both, so that
// no other program the run starts, nor what it leaves behind, holds the lock.
#include <vector>

#include "foundation/work_paths.h"

constexpr const char* UPDATE_RUN_LOCK_ENV = "UPDATE_RUN_LOCK";

enum UPDATE_RUN_LOCK_E {
    UPDATE_RUN_LOCK_BUSY = -1,     // another run holds the lock
    UPDATE_RUN_LOCK_OWN = 0,       // this process took it (perhaps before re-executing itself)
    UPDATE_RUN_LOCK_MEMBER = 1,    // inherited: started by the run that holds it
    UPDATE_RUN_LOCK_UNLOCKED = 2,  // the lock could not be taken for another reason: the run is refused
};

// Takes the lock, or finds it already held through an inherited descriptor.
// Must run before any thread is started (it changes the environment).
UPDATE_RUN_LOCK_E UPDATE_TakeRunLock();
// Why the lock could not be taken (after UPDATE_RUN_LOCK_UNLOCKED).
const char* UPDATE_RunLockError();
// "UPDATE_RUN_LOCK=FD:OWNER" while this process holds the lock, else null.
const char* UPDATE_RunLockEnvEntry();
// Lets the lock descriptor survive the next exec: in a child about to run
// an update tool of this run, or right before the re-execution.
// Async-signal-safe.
void UPDATE_HandOnRunLock();
// The environment ppszEnv with the lock's entry and the working directory's
// added, for an update tool of this run (the vector ends with a null pointer).
std::vector<char*> UPDATE_ToolEnvironment(char** ppszEnv);

// True in a tool that the run holding the lock started itself (a relaunched
// packaged tool), once UPDATE_TakeRunLock has said so.
bool UPDATE_IsRunMember();
