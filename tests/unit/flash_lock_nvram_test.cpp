// NOR chip unlock and the NVRAM value setter, on ordinary files and missing
// paths (no device node is opened).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootenv/nvram.h"
#include "board/layout.h"
#include "flash/lock.h"
#include "mtd/mtd_device.h"
#include "flash_test_util.h"
#include "test_support.h"

namespace {

using namespace flashtest;

// A regular file (no flash device) in a scratch directory, and a path
// beside it that does not exist.
class ScratchFile {
public:
    ScratchFile() : m_path(m_dir / "regular") { testsupport::WriteFile(m_path, "regular"); }
    const char* Path() const { return m_path.c_str(); }
    std::string Missing() const { return m_path + ".missing"; }

private:
    testsupport::TempDir m_dir;
    std::string m_path;
};
std::string UnlockOutput(const FLASH_LAYOUT_S* pstLayout, const char* pszDev) {
    ::testing::internal::CaptureStdout();
    FLASH_UnlockChip(pstLayout, pszDev);
    return ::testing::internal::GetCapturedStdout();
}

TEST(FlashUnlock, OnlyNorBoardsTryAndFailuresAreLogged) {
    ScratchFile file;
    const std::string missing = file.Missing();
    // Not NOR (or no layout): the device is not even opened, so a missing one
    // gives no message.
    for (uint32_t ulBoardId : {0u, 1u, 2u, 6u, 7u, 8u}) {
        EXPECT_EQ(UnlockOutput(Layout(ulBoardId), missing.c_str()), "") << ulBoardId;
    }
    EXPECT_EQ(UnlockOutput(nullptr, missing.c_str()), "");

    for (uint32_t ulBoardId : {3u, 4u}) {
        EXPECT_EQ(UnlockOutput(Layout(ulBoardId), missing.c_str()),
                  "failed to open " + missing + ", error No such file or directory!\n");
        EXPECT_EQ(UnlockOutput(Layout(ulBoardId), file.Path()),
                  "failed to get mtd info, error " +
                      testsupport::IoctlRefusalText(file.Path(), FLASH_MEMGETINFO) + "\n");
    }
}

TEST(NvramPara, RecordLayoutNameAtZeroValueAt64RestZero) {
    NVRAM_PARA_S stPara;
    std::memset(&stPara, 0xAA, sizeof(stPara));
    NVRAM_FillPara(&stPara, "sync_mmap", "1");
    const auto* p = reinterpret_cast<const unsigned char*>(&stPara);
    ASSERT_EQ(sizeof(stPara), 1088u);
    for (std::size_t i = 0; i < sizeof(stPara); ++i) {
        unsigned char expected = 0;
        if (i < 9) expected = static_cast<unsigned char>("sync_mmap"[i]);
        if (i == 64) expected = '1';
        ASSERT_EQ(p[i], expected) << "byte " << i;
    }

    // Texts longer than their fields are cut and stay terminated.
    const std::string longName(100, 'n');
    const std::string longValue(2000, 'v');
    NVRAM_FillPara(&stPara, longName.c_str(), longValue.c_str());
    EXPECT_EQ(std::string(stPara.szName), std::string(63, 'n'));
    EXPECT_EQ(std::string(stPara.szValue), std::string(1023, 'v'));
}

TEST(NvramSet, FailuresGoToTheConsoleAndGiveMinusOne) {
    ScratchFile file;
    NVRAM_PARA_S stPara;
    NVRAM_FillPara(&stPara, "sync_mmap", "1");

    const std::string missing = file.Missing();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(NVRAM_SetEnvOn(missing.c_str(), &stPara), -1);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                ::testing::MatchesRegex("open " + missing + " failed in SetEnvToFlash at line [0-9]+\n"));

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(NVRAM_SetEnvOn(file.Path(), &stPara), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Failed to set nvram value(1) of sync_mmap, errno(" +
                  testsupport::IoctlRefusalText(file.Path(), NVRAM_SET_REQUEST) + ")\n");
}

}  // namespace
