#pragma once
// The interrupted-update flag in the boot loader's environment (the variable
// named by the build setting UPDATE_RECOVERY_VAR, "recovery_status" by
// default; empty turns it off). The tool that writes the images sets it to
// "in_progress" before a pass erases its first partition, removes it after
// the pass's last verified write, and sets it to "failed" when the pass
// fails after that point. A boot script that finds it set boots a recovery
// path instead of a kernel that may be half written. Only boards whose
// layout has both an environment and a backup environment partition carry it.
#include <cstddef>

constexpr const char* UPDATE_RECOVERY_IN_PROGRESS = "in_progress";
constexpr const char* UPDATE_RECOVERY_FAILED = "failed";
constexpr std::size_t UPDATE_RECOVERY_VALUE_LEN = 128;

// The variable's name; empty when the flag is off in this build.
const char* UPDATE_RecoveryVar();

// 1 and the value when the flag is set in the environment the boot loader
// reads, 0 when it is not, -1 when the flag is off, the board has no boot
// environment or neither copy is valid.
int UPDATE_ReadRecoveryFlag(char* pszValue, std::size_t uValueLen);

// At the start of a run: one log line naming the flag's value when it is set.
void UPDATE_LogRecoveryFlag();

// Right before the first erase of a pass: 0 when the pass may go on (the
// flag is set, is off in this build or on this board, or the device has no
// valid boot environment at all, which is logged and left unwritten); -1
// when a valid environment cannot take the flag or the environment cannot
// be opened: the pass must not erase anything (the environment is then left
// as it was, or with the flag in one copy only, never with both copies
// invalid).
int UPDATE_MarkPassStarted();

// At the end of a pass marked started (otherwise nothing happens): result 0
// removes the flag, any other result sets it to "failed". Returns iResult,
// or -1 when a pass that had set the flag cannot remove it: the boot loader
// would take the device for half written.
int UPDATE_MarkPassEnded(int iResult);
