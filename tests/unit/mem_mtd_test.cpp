// The in-memory flash chip the boot environment tests run on refuses what
// the hardware refuses, so that a test cannot pass on a write a device
// would not take.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "mem_mtd.h"

namespace {

using testsupport::EnvFaults;
using testsupport::MemEnvFlash;
using testsupport::MemMtd;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBlock = 4 * MemMtd::kNandPage;

// Builds a chip of four blocks with four pages each, so pages 0 to 15. The set names bad blocks by
// index, not by byte offset.
MemMtd Nand(std::set<uint32_t> bad = {}) { return MemMtd(MemMtd::Type::kNand, 4, kBlock, MemMtd::kNandPage, bad); }

// Pages count from the start of the chip, not of a block: page 8 is the first page of block 2. The
// pages go out in a single Write call, whose byte count or negative errno is passed back.
int WritePages(MemMtd& chip, uint32_t page, uint32_t pages, uint8_t value) {
    Bytes data(pages * MemMtd::kNandPage, value);
    return chip.Write(page * MemMtd::kNandPage, data.data(), static_cast<uint32_t>(data.size()));
}

TEST(MemMtdNand, ReadsErasedBytesAsFFAndProgramsEachPageOnceInOrder) {
    MemMtd chip = Nand();
    // Starts as zeros, so the comparison with 0xFF shows that Read really filled the buffer.
    Bytes got(kBlock);
    ASSERT_EQ(chip.Read(0, got.data(), kBlock), static_cast<int>(kBlock));
    EXPECT_EQ(got, Bytes(kBlock, 0xFF));

    EXPECT_EQ(WritePages(chip, 1, 1, 0x11), static_cast<int>(MemMtd::kNandPage));  // a page may be skipped
    EXPECT_EQ(WritePages(chip, 1, 1, 0x11), -EIO) << "programmed twice";
    EXPECT_EQ(WritePages(chip, 0, 1, 0x22), -EIO) << "below a programmed page";
    EXPECT_EQ(WritePages(chip, 2, 2, 0x33), static_cast<int>(2 * MemMtd::kNandPage));
    Bytes part(100, 0x44);
    EXPECT_EQ(chip.Write(kBlock, part.data(), 100), -EINVAL) << "part of a page";
    // The two refused page programs and the partial page.
    EXPECT_EQ(chip.Violations().size(), 3u);

    // Erased, the block takes its pages again from the first on.
    ASSERT_EQ(chip.Erase(0, kBlock), 0);
    ASSERT_EQ(chip.Read(0, got.data(), kBlock), static_cast<int>(kBlock));
    EXPECT_EQ(got, Bytes(kBlock, 0xFF));
    EXPECT_EQ(WritePages(chip, 0, 4, 0x55), static_cast<int>(kBlock));
    // Entries name the block, one per call: refused writes are listed too, and the two-page write
    // counts once. Reads leave no entry.
    EXPECT_EQ(chip.Journal(), (std::vector<std::string>{"write 0", "write 0", "write 0", "write 0", "write 1",
                                                        "erase 0", "write 0"}));
}

TEST(MemMtdNand, ErasesWholeBlocksOnlyAndNeverABadOne) {
    MemMtd chip = Nand({2});
    EXPECT_EQ(chip.Erase(MemMtd::kNandPage, kBlock), -EINVAL);
    EXPECT_EQ(chip.Erase(0, kBlock / 2), -EINVAL);
    EXPECT_EQ(chip.Erase(0, 5 * kBlock), -EINVAL);
    EXPECT_EQ(chip.IsBad(2 * kBlock), 1);
    EXPECT_EQ(chip.IsBad(kBlock), 0);
    // Blocks 1 and 2. Block 1 alone is still good here, so the refusal comes from block 2.
    EXPECT_EQ(chip.Erase(kBlock, 2 * kBlock), -EIO) << "the range holds the bad block";
    EXPECT_EQ(WritePages(chip, 8, 1, 0x00), -EIO);
    // A block marked bad refuses from then on.
    EXPECT_EQ(chip.MarkBad(kBlock + 7), 0);
    // The mark was set at an offset seven bytes into block 1, yet it holds for the whole block.
    EXPECT_EQ(chip.IsBad(kBlock), 1);
    EXPECT_EQ(chip.Erase(kBlock, kBlock), -EIO);
    EXPECT_EQ(chip.Erase(3 * kBlock, kBlock), 0);
}

TEST(MemMtdNand, PreloadedPagesCountAsProgrammed) {
    MemMtd chip = Nand();
    // One byte more than a page reaches into page 1, which is then as used as page 0; page 2 is
    // the first still free.
    chip.Preload(0, Bytes(MemMtd::kNandPage + 1, 0x00));
    EXPECT_EQ(WritePages(chip, 1, 1, 0x00), -EIO);
    EXPECT_EQ(WritePages(chip, 2, 1, 0x00), static_cast<int>(MemMtd::kNandPage));
}

TEST(MemMtdNor, AWriteOnlyClearsBitsAndErasesGoBySector) {
    MemMtd chip = MemMtd::NorHolding(Bytes(2 * MemMtd::kNorSector, 0xF0));
    Bytes data = {0x3C, 0xFF};
    ASSERT_EQ(chip.Write(7, data.data(), 2), 2);
    // Old and new bits are ANDed: 0xF0 & 0x3C = 0x30, while writing 0xFF leaves the next byte at
    // 0xF0.
    EXPECT_EQ(chip.Bytes()[7], 0x30);
    EXPECT_EQ(chip.Bytes()[8], 0xF0);
    EXPECT_EQ(chip.Erase(0, MemMtd::kNorSector / 2), -EINVAL);
    EXPECT_EQ(chip.MarkBad(0), -EOPNOTSUPP);
    ASSERT_EQ(chip.Erase(0, MemMtd::kNorSector), 0);
    EXPECT_EQ(chip.Bytes()[7], 0xFF);
    EXPECT_EQ(chip.Bytes()[MemMtd::kNorSector], 0xF0);
}

TEST(MemEnvFlash, FailsTheNamedCallAndCutsThePowerHalfWay) {
    EnvFaults faults;
    // The second write returns -5; the writes before and after it succeed, and the failed one is
    // still listed in ops.
    faults.write = {2, -5};
    MemEnvFlash copy(MemMtd::NorHolding(Bytes(MemMtd::kNorSector, 0xFF)), faults);
    Bytes data(16, 0x00);
    ASSERT_EQ(copy.SeekStart(), 0);
    EXPECT_EQ(copy.Write(data.data(), 16), 16);
    EXPECT_EQ(copy.Write(data.data(), 16), -5);
    EXPECT_EQ(copy.Write(data.data(), 16), 16);
    EXPECT_EQ(copy.ops, (std::vector<std::string>{"write", "write", "write"}));

    int budget = 2;
    // Drops the write fault of the first half, which would otherwise carry over to the next flash.
    // The budget has to be set after this reset.
    faults = {};
    faults.powerBudget = &budget;
    // Filled with 0x5A so that 0xFF after the cut can only come from the erase.
    MemEnvFlash cut(MemMtd::NorHolding(Bytes(MemMtd::kNorSector, 0x5A)), faults);
    ASSERT_EQ(cut.Erase({0, MemMtd::kNorSector}), 0);
    ASSERT_EQ(cut.SeekStart(), 0);
    EXPECT_EQ(cut.Write(data.data(), 16), 16);  // the power goes during this write
    // The write reported all 16 bytes, but only the first 8 landed; the rest is still erased. The
    // loss shows only in the calls that follow, which fail.
    EXPECT_EQ(Bytes(cut.Data().begin(), cut.Data().begin() + 16),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_LT(cut.SeekStart(), 0);
    uint8_t byte;
    EXPECT_LT(cut.Read(&byte, 1), 0);
}

}  // namespace
