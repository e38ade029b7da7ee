// The device build's watch limits. Nothing else may be defined here: a test
// build of the tool defines these two itself, and this file is then not
// linked from the library.
#include "entry/watch_limits.h"

const uint32_t g_ulStallPolls = 600;    // about ten minutes
const uint32_t g_ulWriterPolls = 3600;  // about an hour
