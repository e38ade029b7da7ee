// Short watch limits of the test build update_quickwatch.
#include "entry/watch_limits.h"

const uint32_t g_ulStallPolls = UPDATE_TEST_STALL_SECONDS;
const uint32_t g_ulWriterPolls = UPDATE_TEST_WRITER_SECONDS;
