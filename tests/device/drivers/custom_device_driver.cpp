// custom_device_driver: runs one step of the tool on the test device.
//
//   custom_device_driver env INNER_VERSION IMAGE_PUB_VERSION
//       keeps the two versions as the gate does, prints "need=N"; when N is 1
//       runs the refresh and prints "refresh=R". Exit 0 when nothing failed.
//   custom_device_driver custom ARCHIVE
//       applies an OEM archive, prints "custom=R".
//   custom_device_driver language
//       runs the language step.
#include <cstdio>
#include <cstring>

#include "bootenv/env.h"
#include "custom/oem.h"
#include "custom/language.h"
#include "foundation/log.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: custom_device_driver env|custom|language ...\n");
        return 2;
    }
    UPDATE_OpenLog();
    int iStatus = 0;
    if (std::strcmp(argv[1], "env") == 0 && argc == 4) {
        UPDATE_KeepEnvVersions(argv[2], argv[3]);
        int iNeed = UPDATE_NeedUpdateEnv();
        std::printf("need=%d\n", iNeed);
        if (iNeed == 1) {
            int iRet = UPDATE_RefreshEnv();
            std::printf("refresh=%d\n", iRet);
            iStatus = iRet == 0 ? 0 : 1;
        }
    } else if (std::strcmp(argv[1], "custom") == 0 && argc == 3) {
        std::printf("custom=%d\n", UPDATE_LoadCustom(argv[2]));
    } else if (std::strcmp(argv[1], "language") == 0 && argc == 2) {
        UPDATE_LoadLanguage();
    } else {
        std::fprintf(stderr, "custom_device_driver: unknown command\n");
        iStatus = 2;
    }
    std::fflush(stdout);
    UPDATE_CloseLog();
    return iStatus;
}
