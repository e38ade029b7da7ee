// Packages made by fwpack, read back through the update tool's own readers.
#include <sys/wait.h>

#include <cstdlib>

#include "common/shell_quote.h"
#include "board/layout.h"
#include "package/gate.h"
#include "package/pack_format.h"
#include "package/unpack.h"
#include "package_test_util.h"
#include "test_support.h"

using namespace pkgtest;
using namespace testsupport;

namespace {

const std::string kFwpack = std::string(UPDATE_TEST_BINARY_DIR) + "/fwpack";

int RunFwpack(const std::vector<std::string>& args) {
    std::string cmd = ShellQuote(kFwpack);
    for (const std::string& arg : args) cmd += " " + ShellQuote(arg);
    cmd += " >/dev/null";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two text blocks of the header, as the worker copies them.
void ReadTexts(const std::string& path, char* pszVersion, char* pszCompat) {
    const std::string bytes = ReadFile(path);
    ASSERT_GE(bytes.size(), PACK_HEAD_SIZE);
    std::memcpy(pszVersion, bytes.data(), PACK_VERSION_INFO_LEN);
    std::memcpy(pszCompat, bytes.data() + PACK_VERSION_INFO_LEN, PACK_COMPAT_LIST_LEN);
}

class FwpackPackage : public ::testing::Test {
protected:
    void SetUp() override {
        kernel = Pattern(300000, 11);
        program = Pattern(PACK_IO_BUF_SIZE + 99, 12);
        tool = Pattern(4096, 13);
        archive = Pattern(777, 14);
        WriteFile(dir / "uImage", kernel);
        WriteFile(dir / "program.img", program);
        WriteFile(dir / "update", tool);
        WriteFile(dir / "custom.zip", archive);
    }
    std::vector<std::string> BaseArgs(const std::string& out, const std::string& board) {
        // The tool image is a pattern, not an executable: a test package.
        return {"create", "-o", out, "--board", board, "--inner", "INNER-7", "--second", "S",
                "--pub", "R0116P01", "--compat", "DVR-A$DVR-B", "--any-tool"};
    }

    TempDir dir;
    std::string kernel, program, tool, archive;
};

}  // namespace

TEST_F(FwpackPackage, Board0PackagePassesTheToolsChecks) {
    const std::string bin = dir / "Program.bin";
    auto args = BaseArgs(bin, "0");
    const std::pair<const char*, const char*> images[] = {
        {"uImage", "uImage"}, {"program", "program.img"}, {"update", "update"}, {"oem", "custom.zip"}};
    for (const auto& [kind, file] : images) args.insert(args.end(), {"--image", std::string(kind) + "=" + dir / file});
    ASSERT_EQ(RunFwpack(args), 0);

    auto pstTable = UPDATE_ReadPackHead(bin.c_str());
    ASSERT_TRUE(pstTable);
    FLASH_LAYOUT_S* pstLayout = nullptr;
    ASSERT_EQ(UPDATE_SelectLayoutById(0, &pstLayout), 0);
    EXPECT_EQ(pstTable->ulFileNum, 11u);
    EXPECT_EQ(pstTable->Slot(pstLayout->stKernel.ulSlot).FileLength, kernel.size());
    EXPECT_EQ(pstTable->Slot(pstLayout->stProgram.ulSlot).FileLength, program.size());
    EXPECT_EQ(pstTable->Slot(pstLayout->stActivex.ulSlot).FileLength, 0u);
    EXPECT_EQ(pstTable->Slot(pstLayout->stKernel.ulSlot).FlashOffset, 0u) << "NAND board";

    char szVersion[PACK_VERSION_INFO_LEN + 1] = {};
    char szCompat[PACK_COMPAT_LIST_LEN + 1] = {};
    ReadTexts(bin, szVersion, szCompat);
    uint32_t ulCrc = 0;
    EXPECT_EQ(UPDATE_CheckVersionAgainst(0, szVersion, szCompat, &ulCrc, "R0116P00", "INN", "DVR-B"), 0);
    EXPECT_STREQ(szVersion, "INNER-7");
    EXPECT_EQ(UPDATE_CheckPackCrc(ulCrc, bin.c_str()), 0);

    struct Extract {
        uint32_t slot;
        const std::string* bytes;
    };
    for (const Extract& e : {Extract{UPDATE_ToolSlot(*pstLayout), &tool}, Extract{UPDATE_OemSlot(*pstLayout), &archive},
                             Extract{pstLayout->stProgram.ulSlot, &program}}) {
        const UPDATE_FILE_S& stFile = pstTable->Slot(e.slot);
        const std::string out = dir / ("out" + std::to_string(e.slot));
        ASSERT_EQ(UPDATE_UnpackFile(bin.c_str(), stFile.FileOffset, stFile.FileLength, out.c_str()), 0);
        EXPECT_TRUE(ReadFile(out) == *e.bytes) << "slot " << e.slot;
    }
}

TEST_F(FwpackPackage, NorBoardGetsFlashOffsetsFromItsChipMap) {
    const std::string bin = dir / "Program.bin";
    auto args = BaseArgs(bin, "3");
    args.insert(args.end(), {"--image", "uImage=" + dir / "uImage", "--image", "slavekernel=" + dir / "custom.zip",
                             "--image", "update=" + dir / "update"});
    ASSERT_EQ(RunFwpack(args), 0);
    auto pstTable = UPDATE_ReadPackHead(bin.c_str());
    ASSERT_TRUE(pstTable);
    FLASH_LAYOUT_S* pstLayout = nullptr;
    ASSERT_EQ(UPDATE_SelectLayoutById(3, &pstLayout), 0);
    EXPECT_EQ(pstTable->Slot(pstLayout->stKernel.ulSlot).FlashOffset, pstLayout->pstChipMap[FLASH_POS_KERNEL].ulOffset);
    EXPECT_EQ(pstTable->Slot(pstLayout->stSlaveKernel.ulSlot).FlashOffset,
              pstLayout->pstChipMap[FLASH_POS_KERNEL_SLAVE].ulOffset);
    EXPECT_EQ(pstTable->Slot(UPDATE_ToolSlot(*pstLayout)).FlashOffset, 0u) << "the tool is extracted, not flashed";
    EXPECT_NE(pstTable->Slot(pstLayout->stKernel.ulSlot).FlashOffset, 0u);
}

TEST_F(FwpackPackage, FifteenthDescriptorLiesInThePayload) {
    const std::string bin = dir / "Program.bin";
    auto args = BaseArgs(bin, "6");  // TV configuration at slot 14
    args.insert(args.end(), {"--image", "tvconfig=" + dir / "custom.zip"});
    ASSERT_EQ(RunFwpack(args), 0);
    auto pstTable = UPDATE_ReadPackHead(bin.c_str());
    ASSERT_TRUE(pstTable);
    ASSERT_EQ(pstTable->ulFileNum, 15u);
    const UPDATE_FILE_S& stFile = pstTable->Slot(14);
    EXPECT_EQ(stFile.FileOffset, UPDATE_FileDescOffset(15));
    const std::string out = dir / "tv";
    ASSERT_EQ(UPDATE_UnpackFile(bin.c_str(), stFile.FileOffset, stFile.FileLength, out.c_str()), 0);
    EXPECT_TRUE(ReadFile(out) == archive);

    // The descriptor's tail is payload: changing it breaks the CRC.
    char szVersion[PACK_VERSION_INFO_LEN + 1] = {};
    char szCompat[PACK_COMPAT_LIST_LEN + 1] = {};
    ReadTexts(bin, szVersion, szCompat);
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_SplitVersionInfo(szVersion, &stFields);
    const uint32_t ulCrc = UPDATE_ParseCrcSum(stFields.szCrcSum);
    EXPECT_EQ(UPDATE_CheckPackCrc(ulCrc, bin.c_str()), 0);
    std::string bytes = ReadFile(bin);
    bytes[PACK_HEAD_SIZE + 10] ^= 0x40;  // inside the name of descriptor 14
    WriteFile(bin, bytes);
    EXPECT_EQ(UPDATE_CheckPackCrc(ulCrc, bin.c_str()), -1);
}
