// relaunch_driver: the update-by-file step of a board other than the build's
// own, on the test device.
//
//   relaunch_driver BOARD_ID PACKAGE WORD...
//       selects the flash layout of BOARD_ID, parses "update WORD..." as the
//       tool does, and runs the update-by-file step on PACKAGE with that
//       request; prints "byfile=R". A request without "-loop" holds the
//       update-tool kind, so the step relaunches the package's own tool. The
//       payload CRC number comes from the package's version text, as the gate
//       gives it to the worker.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "apply/engine.h"
#include "apply/job.h"
#include "foundation/log.h"
#include "entry/para.h"
#include "board/layout.h"
#include "package/gate.h"
#include "package/pack_format.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: relaunch_driver BOARD_ID PACKAGE WORD...\n");
        return 2;
    }
    if (UPDATE_SelectLayoutById(static_cast<uint32_t>(std::atoi(argv[1])), &g_pstFlashLayout) != 0) return 2;
    std::vector<char*> words = {argv[0]};
    for (int i = 3; i < argc; ++i) words.push_back(argv[i]);
    words.push_back(nullptr);
    static UPDATE_PARA_S stPara;
    char szExtra[UPDATE_EXTRA_ARGS_LEN] = {};
    if (UPDATE_ParseArgs(static_cast<int>(words.size()) - 1, words.data(), &stPara, szExtra) != 0) return 2;

    UPDATE_OpenLog();
    std::unique_ptr<UPDATE_FILE_TABLE_S> pstTable = UPDATE_ReadPackHead(argv[2]);
    UPDATE_PACK_HEAD_S stHead{};
    uint32_t ulCrcNum = 0;
    if (FILE* pFile = std::fopen(argv[2], "rb")) {
        if (std::fread(&stHead, sizeof(stHead), 1, pFile) == 1) {
            char szVersion[PACK_VERSION_INFO_LEN + 1] = {};
            char szCompat[PACK_COMPAT_LIST_LEN + 1] = {};
            std::memcpy(szVersion, stHead.szVersionInfo, PACK_VERSION_INFO_LEN);
            std::memcpy(szCompat, stHead.szCompatList, PACK_COMPAT_LIST_LEN);
            (void)UPDATE_CheckVersion(1, szVersion, szCompat, &ulCrcNum);
        }
        std::fclose(pFile);
    }
    int iRet = -1;
    if (pstTable) {
        UPDATE_JOB_S stJob{};
        stJob.pstPara = &stPara;
        stJob.pszBinFile = argv[2];
        stJob.pstFileStruct = pstTable.get();
        stJob.ulCrcNum = ulCrcNum;
        iRet = UPDATE_UpdateByFile(&stJob);
    }
    std::printf("byfile=%d\n", iRet);
    std::fflush(stdout);
    UPDATE_CloseLog();
    return iRet == 0 ? 0 : 1;
}
