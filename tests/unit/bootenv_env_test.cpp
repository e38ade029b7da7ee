// Boot loader environment: CRC, refresh decision, and the rewrite of both
// copies on an in-memory flash that can fail at any step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bootenv/env.h"
#include "bootenv/env_var.h"
#include "mem_mtd.h"
#include "test_support.h"

namespace {

// Bit-at-a-time CRC-32 (reflected 0xEDB88320, complemented), independent of
// the tool's table.
uint32_t ReferenceCrc32(const uint8_t* p, std::size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t StoredCrc(const std::vector<uint8_t>& area) {
    return static_cast<uint32_t>(area[0]) | (static_cast<uint32_t>(area[1]) << 8) |
           (static_cast<uint32_t>(area[2]) << 16) | (static_cast<uint32_t>(area[3]) << 24);
}

bool CopyHasValidCrc(const std::vector<uint8_t>& dev, uint32_t size) {
    return dev.size() >= size && StoredCrc(dev) == ReferenceCrc32(dev.data() + 4, size - 4);
}

TEST(EnvCrc32, MatchesPublishedCheckValueAndBitwiseReference) {
    const char* check = "123456789";
    EXPECT_EQ(UPDATE_EnvCrc32(0, reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);

    std::vector<uint8_t> data(70000);
    uint32_t x = 12345;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    for (uint32_t len : {0u, 1u, 3u, 255u, 4096u, 70000u}) {
        EXPECT_EQ(UPDATE_EnvCrc32(0, data.data(), len), ReferenceCrc32(data.data(), len)) << len;
    }
    // A running CRC continues over the next bytes.
    uint32_t part = UPDATE_EnvCrc32(0, data.data(), 1000);
    EXPECT_EQ(UPDATE_EnvCrc32(part, data.data() + 1000, 69000), ReferenceCrc32(data.data(), 70000));
}

TEST(EnvGeneration, SizeFollowsVersionAndPatchCharacters) {
    struct Row {
        const char* pub;
        uint32_t size;
    } rows[] = {
        {"R0121P20", UPDATE_ENV_SIZE_OLD}, {"R0122P14", UPDATE_ENV_SIZE_OLD}, {"R0122P15", UPDATE_ENV_SIZE_NEW},
        {"R0122P16", UPDATE_ENV_SIZE_NEW}, {"R0123P00", UPDATE_ENV_SIZE_NEW}, {"R0130P01", UPDATE_ENV_SIZE_NEW},
        {"R0122", UPDATE_ENV_SIZE_OLD},    {"R01", UPDATE_ENV_SIZE_OLD},      {"", UPDATE_ENV_SIZE_OLD},
        {"R012", UPDATE_ENV_SIZE_OLD},
    };
    for (const Row& r : rows) EXPECT_EQ(UPDATE_EnvSize(r.pub), r.size) << r.pub;
}

TEST(EnvDecision, FamiliesBoardsGenerationsAndBootLoaderRevisions) {
    const char* kx = "KXLPM512T204C07-ABC";
    const char* hx = "HXLPM512T206C15";
    struct Row {
        const char* inner;
        const char* board;
        const char* pub;
        const char* rev;
        int expect;
        const char* message;  // the log message of a 1, else null
    } rows[] = {
        {kx, "NVR-X", "R0121P20", "V158", 1, "Image need to update env\n"},
        {hx, "NVR-X", "R0122P14", "V158", 1, "Image need to update env\n"},
        {kx, "NVR-X", "R0122P15", "V157", 1, "Local need to update env\n"},
        {hx, "NVR-X", "R0123P00", "V100", 1, "Local need to update env\n"},
        {kx, "NVR-X", "R0122P15", "V158", 0, nullptr},
        {kx, "NVR-X", "R0122P15", "V159", 0, nullptr},
        {kx, "Unknown", "R0122P15", "Unknown", 0, nullptr},
        // not one of the two families
        {"KXLPM512T204C0", "NVR-X", "R0121P20", "V157", 0, nullptr},
        {"KXLPM512T204C08", "NVR-X", "R0121P20", "V157", 0, nullptr},
        {"Unknown", "NVR-X", "R0121P20", "V157", 0, nullptr},
        {"", "NVR-X", "R0121P20", "V157", 0, nullptr},
        // the two excluded boards, matched as whole names only
        {kx, "DVQ-H550-J08+48-Z", "R0121P20", "V157", 0, nullptr},
        {hx, "DVQ-H550-J08+96-Z", "R0122P15", "V157", 0, nullptr},
        {kx, "DVQ-H550-J08+48-Z2", "R0121P20", "V157", 1, "Image need to update env\n"},
        {kx, "DVQ-H550-J08+48", "R0121P20", "V157", 1, "Image need to update env\n"},
    };
    for (const Row& r : rows) {
        testsupport::TempDir dir;
        testsupport::ScratchLog log(dir);
        EXPECT_EQ(UPDATE_DecideEnvUpdate(r.inner, r.board, r.pub, r.rev), r.expect)
            << r.inner << " " << r.board << " " << r.pub << " " << r.rev;
        std::vector<std::string> expected;
        if (r.message) expected.push_back(std::string(r.message, std::strlen(r.message) - 1));
        EXPECT_EQ(log.Messages(), expected) << r.pub << " " << r.rev;
    }
}

TEST(EnvDecision, UsesTheVersionsKeptByTheGate) {
    // Off the device both the board type and the revision read "Unknown".
    if (testsupport::Exists("/proc/board_type") || testsupport::Exists("/proc/uboot_rev")) {
        GTEST_SKIP() << "the board's own values are present";
    }
    UPDATE_KeepEnvVersions("KXLPM512T204C07", "R0121P20");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 1);
    UPDATE_KeepEnvVersions("KXLPM512T204C07", "R0122P15");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 0);  // revision "Unknown" is not below 58
    UPDATE_KeepEnvVersions("OTHER", "R0121P20");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 0);
    // A public version longer than the kept width is cut, never overrun.
    std::string longPub = "R0121P20" + std::string(300, 'x');
    UPDATE_KeepEnvVersions(std::string(300, 'K').c_str(), longPub.c_str());
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 0);
    UPDATE_KeepEnvVersions(nullptr, nullptr);
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 0);
}

using testsupport::EnvFaults;
using testsupport::MemEnvFlash;
using testsupport::MemMtd;

// One environment copy on NOR flash through the MTD character device: an
// erase must lie inside the device and cover whole sectors, reads and writes
// stop at its end. Writes go in pieces of at most 32 KiB, and every change is
// told to the observer, as a power cut could come between any two of them.
MemEnvFlash NorCopy(const std::vector<uint8_t>& init) {
    EnvFaults faults;
    faults.writePiece = 0x8000;
    return MemEnvFlash(MemMtd::NorHolding(init), faults);
}

constexpr EnvFaults::Fail kAlways(int result) { return {EnvFaults::kEveryCall, result}; }

// What a refresh over size bytes must leave on a copy that started as orig.
std::vector<uint8_t> Refreshed(std::vector<uint8_t> orig, uint32_t size) {
    uint32_t crc = ReferenceCrc32(orig.data() + 4, size - 4);
    for (int i = 0; i < 4; ++i) orig[i] = static_cast<uint8_t>(crc >> (8 * i));
    return orig;
}

struct Buffers {
    std::vector<uint8_t> env = std::vector<uint8_t>(UPDATE_ENV_BUF_SIZE);
    std::vector<uint8_t> bak = std::vector<uint8_t>(UPDATE_ENV_BUF_SIZE);
};

TEST(EnvRefresh, RewritesOnlyTheCrcOfEachCopyOverTheImageSize) {
    for (uint32_t size : {UPDATE_ENV_SIZE_NEW, UPDATE_ENV_SIZE_OLD}) {
        // Devices larger than the area: bytes past it stay as they are.
        auto envOrig = testsupport::PatternBytes(UPDATE_ENV_SIZE_OLD + 0x20000, 1);
        auto bakOrig = testsupport::PatternBytes(UPDATE_ENV_SIZE_OLD, 2);
        MemEnvFlash env = NorCopy(envOrig), bak = NorCopy(bakOrig);
        Buffers buf;
        testsupport::TempDir dir;
        testsupport::ScratchLog log(dir);
        ASSERT_EQ(UPDATE_RefreshEnvCopies(env, bak, size, buf.env.data(), buf.bak.data()), 0) << size;
        EXPECT_EQ(env.Data(), Refreshed(envOrig, size)) << size;
        EXPECT_EQ(bak.Data(), Refreshed(bakOrig, size)) << size;
        EXPECT_TRUE(CopyHasValidCrc(env.Data(), size));
        EXPECT_TRUE(CopyHasValidCrc(bak.Data(), size));
        EXPECT_TRUE(log.Messages().empty());
    }
}

TEST(EnvRefresh, AllZeroDataGetsTheCrcOfZeroBytes) {
    MemEnvFlash env = NorCopy(std::vector<uint8_t>(UPDATE_ENV_SIZE_NEW, 0)), bak = NorCopy(std::vector<uint8_t>(UPDATE_ENV_SIZE_NEW, 0));
    Buffers buf;
    ASSERT_EQ(UPDATE_RefreshEnvCopies(env, bak, UPDATE_ENV_SIZE_NEW, buf.env.data(), buf.bak.data()), 0);
    std::vector<uint8_t> zeros(UPDATE_ENV_SIZE_NEW - 4, 0);
    EXPECT_EQ(StoredCrc(env.Data()), ReferenceCrc32(zeros.data(), zeros.size()));
    EXPECT_EQ(StoredCrc(bak.Data()), StoredCrc(env.Data()));
    EXPECT_TRUE(std::all_of(env.Data().begin() + 4, env.Data().end(), [](uint8_t b) { return b == 0; }));
}

TEST(EnvRefresh, EveryIntermediateStateKeepsOneCopyWhole) {
    const uint32_t size = UPDATE_ENV_SIZE_OLD;
    auto envOrig = testsupport::PatternBytes(size, 3), bakOrig = testsupport::PatternBytes(size, 4);
    auto envNew = Refreshed(envOrig, size), bakNew = Refreshed(bakOrig, size);
    MemEnvFlash env = NorCopy(envOrig), bak = NorCopy(bakOrig);
    int states = 0;
    int broken = 0;
    auto check = [&] {
        ++states;
        bool envWhole = env.Data() == envOrig || env.Data() == envNew;
        bool bakWhole = bak.Data() == bakOrig || bak.Data() == bakNew;
        if (!envWhole && !bakWhole) ++broken;
        // The backup is touched only once the environment is complete.
        if (bak.Data() != bakOrig && env.Data() != envNew) ++broken;
    };
    env.observer = check;
    bak.observer = check;
    Buffers buf;
    ASSERT_EQ(UPDATE_RefreshEnvCopies(env, bak, size, buf.env.data(), buf.bak.data()), 0);
    EXPECT_GT(states, 4);
    EXPECT_EQ(broken, 0);
}

// A step that fails leaves at least one copy intact: before the backup is
// touched the environment is complete and read back.
TEST(EnvRefresh, AFailingStepLeavesAValidCopy) {
    enum Fault { kEnvErase, kEnvWrite, kEnvVerify, kBakErase, kBakWrite, kBakVerify, kBakShort, kEnvSeek };
    struct Row {
        Fault fault;
        int expectRet;
        bool envRefreshed;  // else untouched
        bool bakTouched;
        const char* message;
    } rows[] = {
        {kEnvErase, -5, false, false, "Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-5"},
        {kEnvWrite, -5, false, false, "Failed to wirte bakenv"},
        {kEnvVerify, -1, false, false, "Env Failed to verify flash"},
        {kBakErase, -5, true, false, "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-5"},
        {kBakWrite, -5, true, true, "Failed to wirte bakenv"},
        {kBakVerify, -1, true, true, "BakEnv Failed to verify flash"},
        {kBakShort, -1, false, false, "BakEnv Failed to read flash"},
        {kEnvSeek, -1, false, false, "Env Failed to read flash"},
    };
    const uint32_t size = UPDATE_ENV_SIZE_NEW;
    for (const Row& r : rows) {
        auto envOrig = testsupport::PatternBytes(size, 5);
        auto bakOrig = testsupport::PatternBytes(r.fault == kBakShort ? size - MemMtd::kNorSector : size, 6);
        MemEnvFlash env = NorCopy(envOrig), bak = NorCopy(bakOrig);
        switch (r.fault) {
            case kEnvErase: env.faults.erase = kAlways(-5); break;
            case kEnvWrite: env.faults.write = kAlways(-5); break;
            case kEnvVerify: env.faults.flipBitAfterWrite = true; break;
            case kBakErase: bak.faults.erase = kAlways(-5); break;
            case kBakWrite: bak.faults.write = kAlways(-5); break;
            case kBakVerify: bak.faults.flipBitAfterWrite = true; break;
            case kBakShort: break;
            case kEnvSeek: env.faults.seek = kAlways(-1); break;
        }
        Buffers buf;
        testsupport::TempDir dir;
        testsupport::ScratchLog log(dir);
        EXPECT_EQ(UPDATE_RefreshEnvCopies(env, bak, size, buf.env.data(), buf.bak.data()), r.expectRet) << r.fault;
        if (r.envRefreshed) {
            EXPECT_EQ(env.Data(), Refreshed(envOrig, size)) << r.fault;
            EXPECT_TRUE(CopyHasValidCrc(env.Data(), size)) << r.fault;
        } else if (r.fault == kEnvErase || r.fault == kBakShort || r.fault == kEnvSeek) {
            EXPECT_EQ(env.Data(), envOrig) << r.fault;
        }
        if (!r.bakTouched) {
            EXPECT_EQ(bak.Data(), bakOrig) << r.fault;
        }
        // A failure at the environment never reaches the backup at all.
        if (!r.envRefreshed) {
            EXPECT_TRUE(bak.ops.empty()) << r.fault;
        }
        auto messages = log.Messages();
        ASSERT_FALSE(messages.empty()) << r.fault;
        EXPECT_EQ(messages.back(), r.message) << r.fault;
    }
}

TEST(EnvRefresh, ACopyShorterThanTheAreaIsNeitherErasedNorWritten) {
    // The old 512 KiB area on a 128 KiB backup partition.
    MemEnvFlash env = NorCopy(testsupport::PatternBytes(UPDATE_ENV_SIZE_OLD, 7)), bak = NorCopy(testsupport::PatternBytes(UPDATE_ENV_SIZE_NEW, 8));
    auto envOrig = env.Data();
    Buffers buf;
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    EXPECT_EQ(UPDATE_RefreshEnvCopies(env, bak, UPDATE_ENV_SIZE_OLD, buf.env.data(), buf.bak.data()), -1);
    EXPECT_TRUE(env.ops.empty());
    EXPECT_TRUE(bak.ops.empty());
    EXPECT_EQ(env.Data(), envOrig);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"BakEnv Failed to read flash"});
}

// A copy on a NAND partition of blocks, some bad from the factory, and the
// bytes the boot loader's NAND environment reads: the good blocks in order.
struct NandCopy {
    MemMtd chip;
    std::unique_ptr<UPDATE_SkipBadEnvFlash> flash;

    NandCopy(uint32_t blocks, uint32_t blockSize, std::set<uint32_t> bad)
        : chip(MemMtd::Type::kNand, blocks, blockSize, MemMtd::kNandPage, bad), blockSize_(blockSize) {
        flash = std::make_unique<UPDATE_SkipBadEnvFlash>(chip);
        for (uint32_t b = 0; b < blocks; ++b) {
            if (!bad.count(b)) goodBlocks.push_back(b);
        }
    }
    const std::vector<std::string>& journal() const { return chip.Journal(); }
    std::vector<uint8_t> AsBootLoaderReads() const {
        std::vector<uint8_t> out;
        for (uint32_t b : goodBlocks) {
            out.insert(out.end(), chip.Bytes().begin() + b * blockSize_, chip.Bytes().begin() + (b + 1) * blockSize_);
        }
        return out;
    }
    void PutAsBootLoaderWrites(const std::vector<uint8_t>& area) {
        for (std::size_t at = 0; at < area.size(); at += blockSize_) {
            std::size_t end = std::min<std::size_t>(area.size(), at + blockSize_);
            chip.Preload(goodBlocks[at / blockSize_] * blockSize_, {area.begin() + at, area.begin() + end});
        }
    }
    bool Touched(uint32_t block) const {
        for (const auto& j : chip.Journal()) {
            if (j == "erase " + std::to_string(block) || j == "write " + std::to_string(block)) return true;
        }
        return false;
    }

    std::vector<uint32_t> goodBlocks;
    uint32_t blockSize_;
};

// An environment area of `size` bytes holding the entries, with its CRC.
std::vector<uint8_t> EnvArea(const std::vector<std::string>& entries, uint32_t size) {
    std::vector<uint8_t> area(size, 0);
    std::size_t at = 4;
    for (const auto& e : entries) {
        std::memcpy(area.data() + at, e.data(), e.size());
        at += e.size() + 1;
    }
    UPDATE_EnvStoreCrc(area.data(), size);
    return area;
}

std::vector<uint8_t> Prefix(const std::vector<uint8_t>& v, std::size_t n) { return {v.begin(), v.begin() + n}; }

// Both copies as the boot loader leaves them after writing area.
void PutInBoth(NandCopy& env, NandCopy& bak, const std::vector<uint8_t>& area) {
    env.PutAsBootLoaderWrites(area);
    bak.PutAsBootLoaderWrites(area);
}

// Sets recovery_status to pszValue in both copies.
int SetStatusInBoth(NandCopy& env, NandCopy& bak, const char* pszValue, Buffers& buf) {
    return UPDATE_EnvSetVarCopies(*env.flash, *bak.flash, "recovery_status", pszValue, buf.env.data(), buf.bak.data());
}

TEST(EnvSkipBad, ACopyStartsAtTheFirstGoodBlockAndGoesOnOverGoodBlocks) {
    // Four 128 KiB blocks, the first and the third bad: the 512 KiB area
    // does not fit, a 128 KiB one lies in block 1 and a 256 KiB one in blocks 1 and 3.
    const uint32_t kBlock = 0x20000;
    for (uint32_t size : {0x20000u, 0x40000u}) {
        NandCopy copy(5, kBlock, {0, 2});
        ASSERT_TRUE(copy.flash->valid());
        EXPECT_EQ(copy.flash->Capacity(), 3 * kBlock);
        auto area = EnvArea({"bootcmd=nboot", "bootdelay=1"}, size);
        copy.PutAsBootLoaderWrites(area);
        EXPECT_EQ(UPDATE_EnvValidSizeOnFlash(*copy.flash), size) << size;

        // The refresh rewrites it where the boot loader reads it and leaves the bad blocks alone.
        NandCopy bak(5, kBlock, {0, 2});
        bak.PutAsBootLoaderWrites(area);
        Buffers buf;
        testsupport::TempDir dir;
        testsupport::ScratchLog log(dir);
        ASSERT_EQ(UPDATE_RefreshEnvCopies(*copy.flash, *bak.flash, size, buf.env.data(), buf.bak.data()), 0) << size;
        for (NandCopy* c : {&copy, &bak}) {
            EXPECT_EQ(Prefix(c->AsBootLoaderReads(), size), area) << size;
            EXPECT_FALSE(c->Touched(0)) << size;
            EXPECT_FALSE(c->Touched(2)) << size;
            EXPECT_TRUE(c->Touched(1)) << size;
            EXPECT_EQ(c->Touched(3), size > kBlock) << size;
            EXPECT_FALSE(c->Touched(4)) << size;
        }
    }
}

TEST(EnvSkipBad, TheFlagGoesIntoTheCopiesBehindABadFirstBlock) {
    const uint32_t kBlock = 0x20000;
    const std::vector<std::string> entries = {"baudrate=115200", "bootdelay=1"};
    NandCopy env(4, kBlock, {0}), bak(9, kBlock, {0, 1});
    PutInBoth(env, bak, EnvArea(entries, 0x20000));
    Buffers buf;
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    ASSERT_EQ(SetStatusInBoth(env, bak, "in_progress", buf), 0);
    auto flagged = EnvArea({"baudrate=115200", "bootdelay=1", "recovery_status=in_progress"}, 0x20000);
    EXPECT_EQ(Prefix(env.AsBootLoaderReads(), 0x20000), flagged);
    EXPECT_EQ(Prefix(bak.AsBootLoaderReads(), 0x20000), flagged);
    EXPECT_EQ(env.journal().front(), "erase 1");
    EXPECT_EQ(bak.journal().front(), "erase 2");
    char value[32];
    EXPECT_EQ(UPDATE_EnvGetVarCopies(*env.flash, *bak.flash, "recovery_status", value, sizeof(value), buf.env.data(),
                                     buf.bak.data()),
              1);
    EXPECT_STREQ(value, "in_progress");
}

TEST(EnvSkipBad, AnAreaSmallerThanABlockErasesTheWholeBlock) {
    // A 64 KiB environment on a partition of 128 KiB blocks.
    NandCopy env(4, 0x20000, {}), bak(4, 0x20000, {1});
    auto area = EnvArea({"a=1"}, 0x10000);
    PutInBoth(env, bak, area);
    Buffers buf;
    ASSERT_EQ(SetStatusInBoth(env, bak, "failed", buf), 0);
    auto flagged = EnvArea({"a=1", "recovery_status=failed"}, 0x10000);
    EXPECT_EQ(Prefix(env.AsBootLoaderReads(), 0x10000), flagged);
    EXPECT_EQ(Prefix(bak.AsBootLoaderReads(), 0x10000), flagged);
    EXPECT_EQ(env.journal(), (std::vector<std::string>{"erase 0", "write 0"}));
    EXPECT_EQ(bak.journal(), (std::vector<std::string>{"erase 0", "write 0"}));
    // The rest of the block is erased with it.
    EXPECT_TRUE(std::all_of(env.chip.Bytes().begin() + 0x10000, env.chip.Bytes().begin() + 0x20000,
                            [](uint8_t b) { return b == 0xFF; }));
}

TEST(EnvSkipBad, ACopyBeyondTheGoodBlocksIsNotFoundAndNotWritten) {
    // Two good blocks of 64 KiB: no room for a 256 KiB area; the refresh of
    // 128 KiB areas reads only 128 KiB and writes inside the good blocks.
    NandCopy env(4, 0x10000, {1, 2}), bak(4, 0x10000, {1, 2});
    auto area = EnvArea({"a=1"}, 0x40000);
    std::vector<uint8_t> raw(area.begin(), area.begin() + 0x20000);
    env.PutAsBootLoaderWrites(raw);
    EXPECT_EQ(UPDATE_EnvValidSizeOnFlash(*env.flash), 0u);
    Buffers buf;
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    EXPECT_EQ(UPDATE_RefreshEnvCopies(*env.flash, *bak.flash, UPDATE_ENV_SIZE_OLD, buf.env.data(), buf.bak.data()),
              -1);
    EXPECT_TRUE(env.journal().empty() && bak.journal().empty());
    // Every block bad: nothing to read, nothing written.
    NandCopy dead(2, 0x20000, {0, 1});
    EXPECT_TRUE(dead.flash->valid());
    EXPECT_EQ(UPDATE_EnvValidSizeOnFlash(*dead.flash), 0u);
    uint8_t byte = 0;
    dead.flash->SeekStart();
    EXPECT_EQ(dead.flash->Read(&byte, 1), 0);
    EXPECT_LT(dead.flash->Write(&byte, 1), 0);
    EXPECT_TRUE(dead.journal().empty());
}

TEST(EnvSizes, AnySizeUpToThePartitionThatTheCrcSays) {
    struct Row {
        uint32_t area;       // the size the CRC was made over
        uint32_t partition;  // bytes of the copy's partition
        uint32_t expect;
    } rows[] = {
        {0x10000, 0x10000, 0x10000},  // a 64 KiB environment partition
        {0x10000, 0x80000, 0x10000},
        {0x1000, 0x20000, 0x1000},
        {0x2000, 0x10000, 0x2000},
        {0x20000, 0x80000, 0x20000},
        {0x40000, 0x80000, 0x40000},
        {0x80000, 0x80000, 0x80000},
        {0x80000, 0x120000, 0x80000},
        {0x20000, 0x10000, 0},  // larger than the partition
        {0x1800, 0x10000, 0},   // not a multiple of the step
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> dev = testsupport::PatternBytes(r.partition, r.area);
        std::vector<uint8_t> area = EnvArea({"bootcmd=nboot", "ethaddr=00:11:22:33:44:55"}, r.area);
        std::copy(area.begin(), area.begin() + std::min<std::size_t>(area.size(), dev.size()), dev.begin());
        MemEnvFlash flash = NorCopy(dev);
        EXPECT_EQ(UPDATE_EnvValidSizeOnFlash(flash), r.expect) << std::hex << r.area << " in " << r.partition;
        EXPECT_EQ(UPDATE_EnvValidSize(dev.data(), static_cast<uint32_t>(dev.size())), r.expect)
            << std::hex << r.area << " in " << r.partition;
    }
}

TEST(EnvSizes, ErasedAndZeroedCopiesAreValidAtNoSize) {
    for (uint8_t fill : {uint8_t{0xFF}, uint8_t{0x00}}) {
        std::vector<uint8_t> dev(UPDATE_ENV_BUF_SIZE + 0x20000, fill);
        MemEnvFlash flash = NorCopy(dev);
        EXPECT_EQ(UPDATE_EnvValidSizeOnFlash(flash), 0u) << int(fill);
        EXPECT_EQ(UPDATE_EnvValidSize(dev.data(), static_cast<uint32_t>(dev.size())), 0u) << int(fill);
    }
}

TEST(EnvSizes, TheFlagKeepsTheSizeOfA64KiBEnvironment) {
    // Board 2: 64 KiB blocks, 64 KiB environment partitions.
    NandCopy env(1, 0x10000, {}), bak(1, 0x10000, {});
    auto area = EnvArea({"bootcmd=nboot"}, 0x10000);
    PutInBoth(env, bak, area);
    Buffers buf;
    ASSERT_EQ(SetStatusInBoth(env, bak, "in_progress", buf), 0);
    for (NandCopy* c : {&env, &bak}) {
        EXPECT_EQ(c->AsBootLoaderReads(), EnvArea({"bootcmd=nboot", "recovery_status=in_progress"}, 0x10000));
    }
}

TEST(EnvResults, NoValidEnvironmentIsToldApartFromOneThatCannotTakeTheFlag) {
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    Buffers buf;
    {
        NandCopy env(1, 0x10000, {}), bak(1, 0x10000, {});
        EXPECT_EQ(SetStatusInBoth(env, bak, "in_progress", buf), UPDATE_ENV_SET_NO_ENV);
        EXPECT_TRUE(env.journal().empty() && bak.journal().empty());
    }
    {
        // Erased copies given a CRC (a refresh over never-written copies):
        // valid CRCs over no entry list, no environment to keep the flag in.
        NandCopy env(1, 0x10000, {}), bak(1, 0x10000, {});
        std::vector<uint8_t> erased(0x10000, 0xFF);
        UPDATE_EnvStoreCrc(erased.data(), 0x10000);
        PutInBoth(env, bak, erased);
        EXPECT_EQ(SetStatusInBoth(env, bak, "in_progress", buf), UPDATE_ENV_SET_NO_ENV);
        EXPECT_TRUE(env.journal().empty() && bak.journal().empty());
    }
    {
        // A full environment: valid, but the flag does not fit.
        std::string filler = "x=" + std::string(0x1000 - 4 - 2 - 2, 'y');
        NandCopy env(1, 0x10000, {}), bak(1, 0x10000, {});
        auto area = EnvArea({filler}, 0x1000);
        PutInBoth(env, bak, area);
        int iRet = SetStatusInBoth(env, bak, "in_progress", buf);
        EXPECT_LT(iRet, 0);
        EXPECT_TRUE(env.journal().empty() && bak.journal().empty());
    }
    {
        // A valid environment whose copy cannot be erased.
        NandCopy env(2, 0x10000, {}), bak(2, 0x10000, {});
        auto area = EnvArea({"a=1"}, 0x10000);
        env.PutAsBootLoaderWrites(area);
        MemEnvFlash broken = NorCopy(std::vector<uint8_t>(0x20000, 0xFF));
        broken.faults.erase = kAlways(-5);
        EXPECT_LT(UPDATE_EnvSetVarCopies(*env.flash, broken, "recovery_status", "in_progress", buf.env.data(),
                                         buf.bak.data()),
                  0);
    }
}

}  // namespace
