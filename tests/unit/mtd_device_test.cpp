// The MTD device handle: the device node's calls on a descriptor, and the
// in-memory chip answering the same calls the same way, so that code driving
// a device cannot tell them apart.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootenv/env.h"
#include "mem_mtd.h"
#include "mtd/mtd_device.h"
#include "run_scope.h"
#include "test_support.h"

namespace {

using testsupport::MemMtd;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 4 * MemMtd::kNandPage;

// The call's result, and errno's text after a failure.
std::string Outcome(int iRet) { return iRet < 0 ? "-1/" + std::string(std::strerror(errno)) : std::to_string(iRet); }
std::string Failed(int iErr) { return "-1/" + std::string(std::strerror(iErr)); }
// How the file system refuses the request on a plain file (ENOTTY, mostly).
std::string Refused(const std::string& path, uint32_t ulRequest) {
    return "-1/" + testsupport::IoctlRefusalText(path, ulRequest);
}

// The run's platform may put a chip of its own behind every open; without
// an opener of its own the node is opened.
std::string g_openedAs;
std::unique_ptr<UPDATE_MtdDevice> OpenChip(const char* pszDev, int iFlags) {
    g_openedAs = std::string(pszDev) + (iFlags == O_RDWR ? " rw" : " other");
    return std::make_unique<MemMtd>(MemMtd::Type::kNand, 4, kBlock);
}

TEST(MtdDevice, ThePlatformsOpenerOpensEveryDevice) {
    testsupport::RunScope run;
    run.Platform().pfnOpenMtd = OpenChip;
    std::unique_ptr<UPDATE_MtdDevice> pstDev = UPDATE_OpenMtdDevice("/dev/mtd5", O_RDWR);
    ASSERT_NE(pstDev, nullptr);
    EXPECT_EQ(g_openedAs, "/dev/mtd5 rw");
    UPDATE_MTD_INFO_S stInfo{};
    ASSERT_EQ(pstDev->Info(&stInfo), 0);
    EXPECT_EQ(stInfo.ulType, FLASH_MTD_TYPE_NAND);
    EXPECT_EQ(stInfo.ulSize, 4 * kBlock);

    testsupport::TempDir dir;
    errno = 0;
    EXPECT_EQ(UPDATE_OpenMtdNode((dir / "none").c_str(), O_RDONLY), nullptr) << "the node, not the chip";
    EXPECT_EQ(errno, ENOENT);
    testsupport::ResetRunState();
    g_openedAs.clear();
    EXPECT_EQ(UPDATE_OpenMtdDevice((dir / "none").c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(g_openedAs, "") << "the system's platform opens the node";
}

TEST(MtdDevice, OpenFailsWithTheOpenError) {
    testsupport::TempDir dir;
    errno = 0;
    EXPECT_EQ(UPDATE_OpenMtdDevice((dir / "none").c_str(), O_RDONLY), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// A node that is no MTD device (a plain file here) reads and writes at
// offsets but answers none of the MTD requests.
TEST(MtdDevice, NodeThatIsNoMtdDeviceRefusesTheRequests) {
    testsupport::TempDir dir;
    const std::string path = dir / "node.bin";
    testsupport::WriteFile(path, std::string(8192, 'x'));
    std::unique_ptr<UPDATE_MtdDevice> pstDev = UPDATE_OpenMtdDevice(path.c_str(), O_RDWR);
    ASSERT_NE(pstDev, nullptr);
    UPDATE_MTD_INFO_S stInfo{};
    EXPECT_EQ(Outcome(pstDev->Info(&stInfo)), Refused(path, FLASH_MEMGETINFO));
    EXPECT_EQ(Outcome(pstDev->EraseRange(0, 4096)), Refused(path, FLASH_MEMERASE));
    EXPECT_EQ(Outcome(pstDev->BlockIsBad(0)), Refused(path, FLASH_MEMGETBADBLOCK));
    EXPECT_EQ(Outcome(pstDev->MarkBlockBad(0)), Refused(path, FLASH_MEMSETBADBLOCK));
    EXPECT_EQ(Outcome(pstDev->UnlockRange(0, 4096)), Refused(path, FLASH_MEMUNLOCK));
    EXPECT_EQ(pstDev->Length(), 8192);

    const Bytes data{1, 2, 3, 4};
    EXPECT_EQ(pstDev->WriteAt(5000, data.data(), 4), 4);
    Bytes got(8, 0);
    EXPECT_EQ(pstDev->ReadAt(4998, got.data(), 8), 8);
    EXPECT_EQ(got, (Bytes{'x', 'x', 1, 2, 3, 4, 'x', 'x'}));
    EXPECT_EQ(pstDev->ReadAt(8190, got.data(), 8), 2) << "a read stops at the end";
    EXPECT_EQ(pstDev->ReadAt(8192, got.data(), 8), 0);
}

TEST(MtdDevice, MemoryChipAnswersAsTheDeviceNode) {
    MemMtd chip(MemMtd::Type::kNand, 4, kBlock, MemMtd::kNandPage, {2});
    UPDATE_MtdDevice& stDev = chip;
    UPDATE_MTD_INFO_S stInfo{};
    ASSERT_EQ(stDev.Info(&stInfo), 0);
    EXPECT_EQ(stInfo.ulType, FLASH_MTD_TYPE_NAND);
    EXPECT_EQ(stInfo.ulSize, 4 * kBlock);
    EXPECT_EQ(stInfo.ulEraseSize, kBlock);
    EXPECT_EQ(stInfo.ulWriteSize, MemMtd::kNandPage);
    EXPECT_EQ(stDev.Length(), 4 * kBlock);

    const Bytes page(MemMtd::kNandPage, 0x5A);
    EXPECT_EQ(stDev.WriteAt(kBlock, page.data(), MemMtd::kNandPage), static_cast<int>(MemMtd::kNandPage));
    EXPECT_EQ(Outcome(stDev.WriteAt(kBlock, page.data(), MemMtd::kNandPage)), Failed(EIO)) << "programmed twice";
    EXPECT_EQ(Outcome(stDev.WriteAt(4 * kBlock, page.data(), MemMtd::kNandPage)), Failed(ENOSPC));
    Bytes got(2 * MemMtd::kNandPage, 0);
    EXPECT_EQ(stDev.ReadAt(4 * kBlock - MemMtd::kNandPage, got.data(), 2 * MemMtd::kNandPage),
              static_cast<int>(MemMtd::kNandPage))
        << "a read stops at the end";
    EXPECT_EQ(stDev.ReadAt(4 * kBlock, got.data(), 1), 0);

    EXPECT_EQ(Outcome(stDev.EraseRange(0, kBlock / 2)), Failed(EINVAL)) << "part of a block";
    EXPECT_EQ(Outcome(stDev.EraseRange(2 * kBlock, kBlock)), Failed(EIO)) << "a bad block";
    EXPECT_EQ(stDev.EraseRange(kBlock, kBlock), 0);
    EXPECT_EQ(stDev.BlockIsBad(2 * kBlock), 1);
    EXPECT_EQ(stDev.BlockIsBad(3 * kBlock), 0);
    EXPECT_EQ(stDev.MarkBlockBad(3 * kBlock), 0);
    EXPECT_EQ(stDev.BlockIsBad(3 * kBlock), 1);
    EXPECT_EQ(Outcome(stDev.BlockIsBad(4 * kBlock)), Failed(EINVAL));
}

// An environment copy on a node that is no MTD device is one block of its
// whole length: nothing is skipped, and it reads back what it holds.
TEST(MtdDevice, EnvironmentCopyOnANodeThatIsNoMtdDevice) {
    testsupport::TempDir dir;
    const std::string path = dir / "env.bin";
    const std::string bytes = testsupport::Pattern(12288, 3);
    testsupport::WriteFile(path, bytes);
    std::unique_ptr<UPDATE_EnvFlash> pstCopy = UPDATE_OpenEnvFlash(path.c_str(), false);
    ASSERT_NE(pstCopy, nullptr);
    Bytes got(bytes.size() + 100);
    ASSERT_EQ(pstCopy->SeekStart(), 0);
    EXPECT_EQ(UPDATE_EnvReadFull(*pstCopy, got.data(), static_cast<uint32_t>(got.size())),
              static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(std::string(got.begin(), got.begin() + bytes.size()), bytes);
}

}  // namespace
