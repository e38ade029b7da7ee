#pragma once
// The interrupted-update flag in the boot loader's environment (the variable
// named by the build setting UPDATE_RECOVERY_VAR, "recovery_status" by
// default; empty turns it off). One update is one bracket: the tool that
// checked the request sets the flag to "in_progress" once, before the first
// flash write of any kind (device stores and the boot environment refresh
// included), and keeps it until the last row of the last pass has been
// written and read back; on the relaunch road until its own read-back of
// what the packaged tool wrote has passed. A packaged tool started inside
// the bracket leaves the flag alone. At the end the flag is removed, or set
// to "failed" when a partition the boot loader reads (boot loader, kernel,
// program, root, environment) may hold a broken image. A boot script that
// finds it set boots a recovery path instead of a kernel that may be half
// written. Only boards whose layout has both an environment and a backup
// environment partition carry it.
#include <cstddef>

#include "bootenv/env_var.h"
#include "foundation/runctl.h"

constexpr const char* UPDATE_RECOVERY_IN_PROGRESS = "in_progress";
constexpr const char* UPDATE_RECOVERY_FAILED = "failed";
constexpr std::size_t UPDATE_RECOVERY_VALUE_LEN = 128;
// UPDATE_BRACKET_ENV (foundation/runctl.h) tells a packaged tool that it runs
// inside the bracket of the tool that started it.

// The variable's name; empty when the flag is off in this build.
const char* UPDATE_RecoveryVar();

// UPDATE_ENV_VAR_SET and the value when the flag is set in the environment
// the boot loader reads, UPDATE_ENV_VAR_UNSET when it is not,
// UPDATE_ENV_VAR_NO_ENV when the flag is off, the board has no boot
// environment or neither copy is valid.
int UPDATE_ReadRecoveryFlag(char* pszValue, std::size_t uValueLen);

// At the start of a run: one log line naming the flag's value when it is set.
void UPDATE_LogRecoveryFlag();

// Whether this tool was started by the run's first tool inside its bracket:
// then the bracket calls below leave the flag alone.
bool UPDATE_BracketHeldByParent();

// Opens the bracket of the update: sets the flag before anything is
// written. 0 when set, when the flag does not apply here (off, no boot
// environment, a bracket held by the tool that started this one), or when
// neither environment copy is valid (one log line; nothing is written to the
// environment then, and the update goes on); UPDATE_FLAG_UNSET after the
// refusal is logged when a valid environment cannot take the flag or the
// environment cannot be opened.
int UPDATE_OpenUpdateBracket();
// Whether the bracket is open in this process with the flag set.
bool UPDATE_BracketOpen();
// Sets the flag again when something else (a packaged tool of an earlier
// generation) has changed it while the bracket is open. 0, or -1 when it
// cannot be set.
int UPDATE_ReassertBracket();

// Right before the first write into a partition the boot loader reads (or
// before a packaged tool that may write any): from now on a run that fails
// before all its rows are written and read back may leave a broken image
// or a mix of old and new firmware.
void UPDATE_NoteBootPartWrite();
// Whether every row of the request has been written and read back: false
// while a pass runs, true once its last row is verified (a failed store or
// a failed row that does not end the pass may still fail it).
void UPDATE_NoteRowsComplete(bool bComplete);

// Closes the bracket (nothing happens when none is open). iResult 0
// removes the flag. A failure sets it to "failed" when a partition the boot
// loader reads has been written and not every row of the request was
// verified; otherwise it removes it (the run fails, but the boot loader's
// partitions hold whole images: the device needs no recovery). Returns
// iResult, or UPDATE_FLAG_STUCK when a verified update cannot remove the
// flag (the device must not be rebooted: the boot loader would take it for
// half written).
int UPDATE_CloseUpdateBracket(int iResult);
