// The split of a request into passes, seen through the pass names that a
// failing first pass reports. The package path does not exist, so the engine
// stops every pass at its payload check without touching anything else.
#include <gtest/gtest.h>

#include <string>

#include "apply/engine.h"
#include "board/kinds.h"
#include "test_support.h"

namespace {

std::string FirstPassName(uint32_t ulBoard, uint16_t usRequest) {
    testsupport::UseBoard(ulBoard);
    UPDATE_PARA_S stPara{};
    stPara.UpdateType = usRequest;
    UPDATE_FILE_TABLE_S stTable;
    UPDATE_JOB_S stJob{};
    stJob.pstPara = &stPara;
    stJob.pszBinFile = "/nonexistent/Program.bin";
    stJob.pstFileStruct = &stTable;
    testing::internal::CaptureStdout();
    int iRet = UPDATE_UpdateByFile(&stJob);
    std::string out = testing::internal::GetCapturedStdout();
    if (iRet == 0) return "";
    EXPECT_EQ(iRet, -4);
    EXPECT_EQ(out.rfind("update check crc failed.\n", 0), 0u) << out;
    auto end = out.find(" failed! ulRet=-4\n");
    auto pos = out.rfind("update ", end);
    return pos == std::string::npos || end == std::string::npos ? "?" : out.substr(pos + 7, end - pos - 7);
}

// A failed pass clears the run's fixed files in /tmp: in a /tmp of the
// test's own, never those of anything else on the machine.
class ByFilePasses : public testsupport::PrivateTmp, public ::testing::Test {};

}  // namespace

TEST_F(ByFilePasses, FirstPassOfEachRequest) {
    const struct {
        uint32_t board;
        uint16_t request;
        const char* first;
    } cases[] = {
        {0, 0xE3, "All.bin"},
        {0, 0xA7, "All.bin"},
        {0, 0x42, "Program.bin"},
        {0, 0x23, "uImage.bin"},       // the OEM bit is missing: no full-set pass
        {0, 0x40, ""},                 // nothing but the tool: no pass at all
        {1, 0x43, "All.bin"},          // a board without web plug-in and OEM
        {0, 0x44, "Uboot.bin"},
        {6, 0x840, "TvConfig.bin"},    // the TV configuration gets a pass of its own
        {3, 0x500, "SlaveUboot.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(FirstPassName(c.board, c.request), c.first) << std::hex << c.request;
}
