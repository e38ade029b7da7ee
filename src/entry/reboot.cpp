#include "entry/reboot.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/runctl.h"

void UPDATE_Reboot() {
    UPDATE_WaitRunChildren();
    for (unsigned uWait : {6u, 2u, 1u}) {
        sleep(uWait);
        sync();
        kill(1, SIGTERM);
    }
    FILE* pFile = std::fopen(UPDATE_RMC_TEST_PATH, "w");
    if (pFile) {
        std::fputc('r', pFile);
        std::fclose(pFile);
    }
}
