#pragma once
// Limits of the watch loop, in one-second polls. The tool is built with the
// values of watch_limits.cpp; a test build of the tool links its own,
// shorter ones in their place.
#include <cstdint>

// Polls in a row without progress after which the run counts as stalled
// (the stall comes with the first poll past the limit).
extern const uint32_t g_ulStallPolls;
// Polls without progress during which a running flash writer still counts
// as activity: a writer slower than this counts as stalled too.
extern const uint32_t g_ulWriterPolls;
