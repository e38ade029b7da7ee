#pragma once
// The single-instance rule of the update applet: an exclusive lock on a
// file under /tmp, taken before the run copies, writes or reboots anything,
// and held by every process of the run. The descriptor is inherited across
// the re-execution from /tmp/memupdate and by the update tools the run
// starts itself ("-loop"); its number travels in the environment.
constexpr const char* UPDATE_RUN_LOCK_PATH = "/tmp/update.lock";
constexpr const char* UPDATE_RUN_LOCK_ENV = "UPDATE_RUN_LOCK";

enum UPDATE_RUN_LOCK_E {
    UPDATE_RUN_LOCK_BUSY = -1,     // another run holds the lock
    UPDATE_RUN_LOCK_OWN = 0,       // this process took it (perhaps before re-executing itself)
    UPDATE_RUN_LOCK_MEMBER = 1,    // inherited: started by the run that holds it
    UPDATE_RUN_LOCK_UNLOCKED = 2,  // no lock file could be opened; the process count alone decides
};

// Takes the lock, or finds it already held through an inherited descriptor.
// Must run before any thread is started (it sets the environment).
UPDATE_RUN_LOCK_E UPDATE_TakeRunLock();

// True in a tool that the run holding the lock started itself (a relaunched
// packaged tool), once UPDATE_TakeRunLock has said so.
bool UPDATE_IsRunMember();
