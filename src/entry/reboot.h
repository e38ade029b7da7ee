#pragma once
// The reboot sequence that every stage of a run ends with.

#include <string>

constexpr const char* UPDATE_RMC_TEST_PATH = "/proc/rmc/test";
// The device's own reboot program, run first by the debug mode's reboot line.
constexpr const char* UPDATE_TMP_REBOOT_PATH = "/tmp/reboot";

// Asks the init process to reboot the system; returns only if it did not go
// down. Every flash writer of the run has ended before the first request.
void UPDATE_Reboot();

// Whether the program at pszPath may be run as root: a regular file (not a
// link, checked with lstat and again on the file opened with O_NOFOLLOW)
// owned by root or this user, which neither group nor others may write.
bool UPDATE_IsTrustedProgram(const char* pszPath);

// The reboot line after a failed debug-mode run: "sleep 3;/tmp/reboot;sleep
// 1;reboot;sleep 2;echo r > /proc/rmc/test", without its /tmp/reboot step
// when that file is not one root may run (anybody may put a file there).
std::string UPDATE_DebugRebootLine();
