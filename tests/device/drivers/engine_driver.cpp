// engine_driver: one pass of the package engine on the test device with the
// flash layout of any board (the tool itself is built for board 0).
//
//   engine_driver BOARD PACKAGE KINDS
//       runs the writing road of a pass with the kind set KINDS (a number;
//       the update-tool bit is not added, as with "-loop"), the payload check
//       skipped as with "-f", and prints "result=R". /tmp/busybox must be the
//       update tool: the partition writer runs its flash applets from a
//       fresh copy of it (this driver is not the tool).
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "apply/engine.h"
#include "foundation/log.h"
#include "foundation/para.h"
#include "foundation/run_context.h"
#include "board/layout.h"
#include "board/kinds.h"
#include "package/pack_format.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: engine_driver BOARD PACKAGE KINDS\n");
        return 2;
    }
    if (UPDATE_SelectLayoutById(static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)), &g_pstFlashLayout) != 0) {
        return 2;
    }
    UPDATE_Run().pszAppletSource = "/tmp/busybox";
    UPDATE_OpenLog();
    std::unique_ptr<UPDATE_FILE_TABLE_S> pstTable = UPDATE_ReadPackHead(argv[2]);
    if (!pstTable) return 3;
    UPDATE_PARA_S stPara{};
    stPara.ForceFlag = 1;
    UPDATE_JOB_S stJob{};
    stJob.pstPara = &stPara;
    stJob.ulUpdateType = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)) & ~uint32_t{UPDATE_TYPE_UPDATE};
    stJob.pszFileName = UPDATE_ALL_PASS_NAME;
    stJob.pszBinFile = argv[2];
    stJob.pstFileStruct = pstTable.get();
    UPDATE_LINK_S stLink{};
    int iRet = UPDATE_UpdatePackage(&stJob, &stLink);
    std::printf("result=%d\n", iRet);
    std::fflush(stdout);
    UPDATE_CloseLog();
    return 0;
}
