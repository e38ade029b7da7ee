#pragma once
// The reboot sequence that every stage of a run ends with.

constexpr const char* UPDATE_RMC_TEST_PATH = "/proc/rmc/test";

// Asks the init process to reboot the system; returns only if it did not go
// down. Every flash writer of the run has ended before the first request.
void UPDATE_Reboot();
