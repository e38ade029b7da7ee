// Calls the package fetch functions in-process, for the device tests:
//
//   fetch_driver get TRANS REMOTE USER PASSWORD SOURCE URL
//       UPDATE_GetPackage; prints "result N", then the version text and the
//       compatible list of the header read.
//   fetch_driver http URL
//       UPDATE_HttpDownload into /tmp/Program.bin; prints "result N" and
//       "seconds S" (wall time of the download).
//
// Each report line starts a line of its own. The log goes to
// /var/log/update.log as in the tool. Nothing else of the
// update road runs: no application is stopped, nothing is written to flash.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/log.h"
#include "fetch/fetch.h"
#include "fetch/http.h"
#include "package/pack_format.h"

namespace {

double Seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: fetch_driver get TRANS REMOTE USER PASSWORD SOURCE URL\n"
                 "       fetch_driver http URL\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string cmd = argv[1];
    UPDATE_OpenLog();
    int iRet;
    if (cmd == "get" && argc == 8) {
        static char szVersion[PACK_VERSION_INFO_LEN];
        static char szCompat[PACK_COMPAT_LIST_LEN];
        iRet = UPDATE_GetPackage(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4], argv[5], argv[6],
                                 argv[7], szVersion, szCompat);
        std::printf("\nresult %d\n", iRet);  // a message may have left its line open
        if (iRet == 0) {
            std::printf("version %.*s\n", static_cast<int>(sizeof(szVersion)), szVersion);
            std::printf("compat %.*s\n", static_cast<int>(sizeof(szCompat)), szCompat);
        }
    } else if (cmd == "http" && argc == 3) {
        double dStart = Seconds();
        iRet = UPDATE_HttpDownload(argv[2]);
        double dEnd = Seconds();
        std::printf("\nresult %d\nseconds %.3f\n", iRet, dEnd - dStart);
    } else {
        UPDATE_CloseLog();
        return Usage();
    }
    UPDATE_CloseLog();
    return iRet == 0 ? 0 : 1;
}
