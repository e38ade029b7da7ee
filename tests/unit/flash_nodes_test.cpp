// The flash code that opens device nodes by path, run on in-memory chips
// that the run's platform hands out in their place: the facts, the bad-block
// walks and marks, the read-backs, the boot environment copies and the NOR
// unlock see what a device would show them.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/layout.h"
#include "bootenv/env.h"
#include "flash/lock.h"
#include "flash/partition.h"
#include "flash/writer.h"
#include "mem_mtd.h"
#include "mtd/mtd_device.h"
#include "run_scope.h"
#include "test_support.h"

namespace {

using testsupport::MemMtd;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 4 * MemMtd::kNandPage;

// A device that forwards every call to a chip the test keeps.
class ChipNode final : public UPDATE_MtdDevice {
public:
    explicit ChipNode(MemMtd& chip) : m_chip(chip) {}
    int Info(UPDATE_MTD_INFO_S* pstInfo) override { return m_chip.Info(pstInfo); }
    int64_t Length() override { return m_chip.Length(); }
    int ReadAt(uint64_t ullOffset, uint8_t* pucBuf, uint32_t ulLen) override {
        return m_chip.ReadAt(ullOffset, pucBuf, ulLen);
    }
    int WriteAt(uint64_t ullOffset, const uint8_t* pucBuf, uint32_t ulLen) override {
        return m_chip.WriteAt(ullOffset, pucBuf, ulLen);
    }
    int EraseRange(uint32_t ulStart, uint32_t ulLength) override { return m_chip.EraseRange(ulStart, ulLength); }
    int BlockIsBad(uint64_t ullBlockOffset) override { return m_chip.BlockIsBad(ullBlockOffset); }
    int MarkBlockBad(uint64_t ullBlockOffset) override { return m_chip.MarkBlockBad(ullBlockOffset); }
    int UnlockRange(uint32_t ulStart, uint32_t ulLength) override { return m_chip.UnlockRange(ulStart, ulLength); }

private:
    MemMtd& m_chip;
};

// The chips by node path; the platform opens them for the test's lifetime.
class ChipNodes : public ::testing::Test {
protected:
    void SetUp() override {
        s_pChips = &m_chips;
        m_run.Platform().pfnOpenMtd = Open;
    }
    void TearDown() override { s_pChips = nullptr; }
    MemMtd& Add(const std::string& path, MemMtd chip) {
        return m_chips.emplace(path, std::move(chip)).first->second;
    }

private:
    static std::unique_ptr<UPDATE_MtdDevice> Open(const char* pszDev, int) {
        auto it = s_pChips->find(pszDev);
        if (it == s_pChips->end()) {
            errno = ENOENT;
            return nullptr;
        }
        return std::make_unique<ChipNode>(it->second);
    }
    static std::map<std::string, MemMtd>* s_pChips;
    testsupport::RunScope m_run;
    std::map<std::string, MemMtd> m_chips;
};
std::map<std::string, MemMtd>* ChipNodes::s_pChips = nullptr;

MemMtd Nand(uint32_t blocks, std::set<uint32_t> bad = {}) {
    return MemMtd(MemMtd::Type::kNand, blocks, kBlock, MemMtd::kNandPage, std::move(bad));
}

TEST_F(ChipNodes, FactsCountTheBadBlocksOfANandPartition) {
    Add("/dev/mtd4", Nand(8, {1, 6}));
    Add("/dev/mtd2", MemMtd(MemMtd::Type::kNor, 4, MemMtd::kNorSector, 1));
    FLASH_DEV_FACTS_S st;
    FLASH_ReadDevFacts("/dev/mtd4", &st);
    EXPECT_EQ(st.bKnown, 1u);
    EXPECT_EQ(st.ulType, FLASH_MTD_TYPE_NAND);
    EXPECT_EQ(st.ullSize, 8u * kBlock);
    EXPECT_EQ(st.ulEraseSize, kBlock);
    EXPECT_EQ(st.ulBadBlocks, 2u);
    EXPECT_EQ(FLASH_UsableBytesOf("/dev/mtd4"), 6u * kBlock);
    FLASH_ReadDevFacts("/dev/mtd2", &st);
    EXPECT_EQ(st.bKnown, 1u);
    EXPECT_EQ(st.ulBadBlocks, 0u) << "bad blocks are counted on NAND only";
    FLASH_ReadDevFacts("/dev/mtd9", &st);
    EXPECT_EQ(st.bKnown, 0u);
}

// The block that holds an image byte lies behind the bad blocks before it; a
// block marked bad moves every later byte on by one good block.
TEST_F(ChipNodes, ImageBytesLieInTheGoodBlocksAndAMarkedBlockIsSkipped) {
    MemMtd& chip = Add("/dev/mtd5", Nand(6, {1}));
    const struct {
        uint64_t ullImageAt;
        int64_t llBlock;
    } before[] = {{0, 0}, {kBlock - 1, 0}, {kBlock, 2 * kBlock}, {3 * kBlock + 7, 4 * kBlock},
                  {4 * kBlock, 5 * kBlock}, {5 * kBlock, -1}};
    for (const auto& c : before) {
        EXPECT_EQ(FLASH_BlockOfImageByte("/dev/mtd5", c.ullImageAt), c.llBlock) << c.ullImageAt;
    }
    ASSERT_EQ(FLASH_MarkBadBlock("/dev/mtd5", 2 * kBlock), 0);
    EXPECT_EQ(chip.IsBad(2 * kBlock), 1);
    EXPECT_EQ(FLASH_BlockOfImageByte("/dev/mtd5", kBlock), 3 * kBlock);
    EXPECT_EQ(FLASH_UsableBytesOf("/dev/mtd5"), 4u * kBlock);
    EXPECT_EQ(FLASH_MarkBadBlock("/dev/mtd9", 0), -1);
}

// A NAND partition is read back from its start with its bad blocks skipped;
// a NOR one from the offset, byte for byte.
TEST_F(ChipNodes, ReadBackFollowsTheFlashType) {
    testsupport::TempDir dir;
    const std::string image = testsupport::Pattern(2 * kBlock + 100, 4);
    const std::string file = dir / "image.bin";
    testsupport::WriteFile(file, std::string(64, 'H') + image);

    MemMtd& nand = Add("/dev/mtd4", Nand(4, {1}));
    nand.Preload(0, Bytes(image.begin(), image.begin() + kBlock));
    nand.Preload(2 * kBlock, Bytes(image.begin() + kBlock, image.end()));
    uint64_t ullAt = 0;
    EXPECT_EQ(FLASH_ReadBackImage("/dev/mtd4", 0, file.c_str(), 64, static_cast<uint32_t>(image.size()), &ullAt),
              FLASH_READBACK_SAME);
    EXPECT_EQ(FLASH_ReadBackImage("/dev/mtd4", kBlock, file.c_str(), 64, 100, &ullAt), FLASH_READBACK_UNREADABLE)
        << "nandwrite writes from the partition's start";
    nand.FlipBit(2 * kBlock + 9);
    EXPECT_EQ(FLASH_ReadBackImage("/dev/mtd4", 0, file.c_str(), 64, static_cast<uint32_t>(image.size()), &ullAt),
              FLASH_READBACK_DIFFERS);
    EXPECT_EQ(ullAt, kBlock + 9u);

    MemMtd& nor = Add("/dev/mtd3", MemMtd(MemMtd::Type::kNor, 8, MemMtd::kNorSector));
    nor.Preload(0x1000, Bytes(image.begin(), image.end()));
    EXPECT_EQ(FLASH_ReadBackImage("/dev/mtd3", 0x1000, file.c_str(), 64, static_cast<uint32_t>(image.size()), &ullAt),
              FLASH_READBACK_SAME);
    EXPECT_EQ(FLASH_ReadBackImage("/dev/mtd3", 0x1001, file.c_str(), 64, 100, &ullAt), FLASH_READBACK_DIFFERS);
}

// The environment copy on NAND starts at the first good block and skips
// the bad ones; the copy's bytes are what the boot loader reads.
TEST_F(ChipNodes, EnvironmentCopyOpenedByPathSkipsBadBlocks) {
    MemMtd& chip = Add(UPDATE_BAKENV_DEV, Nand(4, {0, 2}));
    const Bytes area = [] {
        Bytes b(2 * kBlock);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
        return b;
    }();
    std::unique_ptr<UPDATE_EnvFlash> pstCopy = UPDATE_OpenEnvFlash(UPDATE_BAKENV_DEV, true);
    ASSERT_NE(pstCopy, nullptr);
    ASSERT_EQ(pstCopy->Erase(FLASH_ERASE_INFO_S{0, 2 * kBlock}), 0);
    ASSERT_EQ(pstCopy->SeekStart(), 0);
    ASSERT_EQ(UPDATE_EnvWriteFull(*pstCopy, area.data(), static_cast<uint32_t>(area.size())), 0);
    EXPECT_TRUE(UPDATE_EnvVerifyCopy(*pstCopy, area.data(), static_cast<uint32_t>(area.size())));
    EXPECT_EQ(chip.Journal(), (std::vector<std::string>{"erase 1", "erase 3", "write 1", "write 3"}));
    EXPECT_TRUE(chip.Violations().empty());
    EXPECT_EQ(Bytes(chip.Bytes().begin() + kBlock, chip.Bytes().begin() + 2 * kBlock),
              Bytes(area.begin(), area.begin() + kBlock));
    EXPECT_EQ(UPDATE_OpenEnvFlash("/dev/mtd9", false), nullptr);
}

TEST_F(ChipNodes, NorChipIsUnlockedWhole) {
    Add(FLASH_NOR_CHIP_DEV, MemMtd(MemMtd::Type::kNor, 4, MemMtd::kNorSector));
    FLASH_LAYOUT_S* pstLayout = nullptr;
    ASSERT_EQ(UPDATE_SelectLayoutById(3, &pstLayout), 0);
    ASSERT_EQ(pstLayout->ulFlashType, FLASH_TYPE_NOR);
    ::testing::internal::CaptureStdout();
    FLASH_UnlockChip(pstLayout, FLASH_NOR_CHIP_DEV);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unlock flash success!\n");
}

}  // namespace
