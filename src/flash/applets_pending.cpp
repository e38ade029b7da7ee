#include <cstdio>

#include "flash/applets.h"

// The flash applets land with the flash programming work; until then they
// refuse to run rather than pretend to have written anything.
int APPLET_FlashcpMain(int /*iArgc*/, char** /*ppszArgv*/) {
    std::fputs("update: flashcp not built yet\n", stderr);
    return 1;
}

int APPLET_FlashEraseallMain(int /*iArgc*/, char** /*ppszArgv*/) {
    std::fputs("update: flash_eraseall not built yet\n", stderr);
    return 1;
}
