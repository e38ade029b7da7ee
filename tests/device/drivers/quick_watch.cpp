// The update tool with short watch limits (update_quickwatch), for the
// scenarios of a stalled run and of a flash writer slower than the stall
// limit. The tool itself always runs with the run context's own limits.
#include "entry/applets.h"
#include "foundation/run_context.h"

int main(int argc, char** argv) {
    UPDATE_RUN_WATCH_S& stWatch = UPDATE_Run().stWatch;
    stWatch.ulStallPolls = UPDATE_TEST_STALL_SECONDS;
    stWatch.ulWriterPolls = UPDATE_TEST_WRITER_SECONDS;
    return UPDATE_ProcessMain(argc, argv);
}
