// Boot loader environment: CRC, refresh decision, and the rewrite of both
// copies on an in-memory flash that can fail at any step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bootenv/env.h"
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

// One environment copy in memory, with the MTD character device's limits: an
// erase must lie inside the device, reads and writes stop at its end. Writes
// go in pieces of at most kWritePiece bytes, and every change is reported to
// the observer, as a power cut could come between any two of them.
class MemFlash : public UPDATE_EnvFlash {
public:
    static constexpr uint32_t kWritePiece = 0x8000;

    explicit MemFlash(std::vector<uint8_t> init) : data(std::move(init)) {}

    int SeekStart() override {
        pos = 0;
        return failSeek ? -1 : 0;
    }
    int Read(uint8_t* buf, uint32_t len) override {
        uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(data.size()) - pos);
        std::memcpy(buf, data.data() + pos, n);
        pos += n;
        return static_cast<int>(n);
    }
    int Erase(const FLASH_ERASE_INFO_S& r) override {
        ops.push_back("erase");
        if (eraseResult != 0) return eraseResult;
        if (static_cast<uint64_t>(r.ulStart) + r.ulLength > data.size()) return -1;
        std::fill(data.begin() + r.ulStart, data.begin() + r.ulStart + r.ulLength, 0xFF);
        if (observer) observer();
        return 0;
    }
    int Write(const uint8_t* buf, uint32_t len) override {
        ops.push_back("write");
        if (writeResult < 0) return writeResult;
        if (pos >= data.size()) return -28;  // ENOSPC
        uint32_t n = std::min<uint32_t>({len, kWritePiece, static_cast<uint32_t>(data.size()) - pos});
        std::memcpy(data.data() + pos, buf, n);
        if (corruptWrite) data[pos] ^= 0x01;
        pos += n;
        if (observer) observer();
        return static_cast<int>(n);
    }

    std::vector<uint8_t> data;
    std::vector<std::string> ops;
    uint32_t pos = 0;
    bool failSeek = false;
    int eraseResult = 0;
    int writeResult = 0;
    bool corruptWrite = false;
    std::function<void()> observer;
};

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
        MemFlash env(envOrig), bak(bakOrig);
        Buffers buf;
        testsupport::TempDir dir;
        testsupport::ScratchLog log(dir);
        ASSERT_EQ(UPDATE_RefreshEnvCopies(env, bak, size, buf.env.data(), buf.bak.data()), 0) << size;
        EXPECT_EQ(env.data, Refreshed(envOrig, size)) << size;
        EXPECT_EQ(bak.data, Refreshed(bakOrig, size)) << size;
        EXPECT_TRUE(CopyHasValidCrc(env.data, size));
        EXPECT_TRUE(CopyHasValidCrc(bak.data, size));
        EXPECT_TRUE(log.Messages().empty());
    }
}

TEST(EnvRefresh, AllZeroDataGetsTheCrcOfZeroBytes) {
    MemFlash env(std::vector<uint8_t>(UPDATE_ENV_SIZE_NEW, 0)), bak(std::vector<uint8_t>(UPDATE_ENV_SIZE_NEW, 0));
    Buffers buf;
    ASSERT_EQ(UPDATE_RefreshEnvCopies(env, bak, UPDATE_ENV_SIZE_NEW, buf.env.data(), buf.bak.data()), 0);
    std::vector<uint8_t> zeros(UPDATE_ENV_SIZE_NEW - 4, 0);
    EXPECT_EQ(StoredCrc(env.data), ReferenceCrc32(zeros.data(), zeros.size()));
    EXPECT_EQ(StoredCrc(bak.data), StoredCrc(env.data));
    EXPECT_TRUE(std::all_of(env.data.begin() + 4, env.data.end(), [](uint8_t b) { return b == 0; }));
}

TEST(EnvRefresh, EveryIntermediateStateKeepsOneCopyWhole) {
    const uint32_t size = UPDATE_ENV_SIZE_OLD;
    auto envOrig = testsupport::PatternBytes(size, 3), bakOrig = testsupport::PatternBytes(size, 4);
    auto envNew = Refreshed(envOrig, size), bakNew = Refreshed(bakOrig, size);
    MemFlash env(envOrig), bak(bakOrig);
    int states = 0;
    int broken = 0;
    auto check = [&] {
        ++states;
        bool envWhole = env.data == envOrig || env.data == envNew;
        bool bakWhole = bak.data == bakOrig || bak.data == bakNew;
        if (!envWhole && !bakWhole) ++broken;
        // The backup is touched only once the environment is complete.
        if (bak.data != bakOrig && env.data != envNew) ++broken;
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
        auto bakOrig = testsupport::PatternBytes(r.fault == kBakShort ? size - 1 : size, 6);
        MemFlash env(envOrig), bak(bakOrig);
        switch (r.fault) {
            case kEnvErase: env.eraseResult = -5; break;
            case kEnvWrite: env.writeResult = -5; break;
            case kEnvVerify: env.corruptWrite = true; break;
            case kBakErase: bak.eraseResult = -5; break;
            case kBakWrite: bak.writeResult = -5; break;
            case kBakVerify: bak.corruptWrite = true; break;
            case kBakShort: break;
            case kEnvSeek: env.failSeek = true; break;
        }
        Buffers buf;
        testsupport::TempDir dir;
        testsupport::ScratchLog log(dir);
        EXPECT_EQ(UPDATE_RefreshEnvCopies(env, bak, size, buf.env.data(), buf.bak.data()), r.expectRet) << r.fault;
        if (r.envRefreshed) {
            EXPECT_EQ(env.data, Refreshed(envOrig, size)) << r.fault;
            EXPECT_TRUE(CopyHasValidCrc(env.data, size)) << r.fault;
        } else if (r.fault == kEnvErase || r.fault == kBakShort || r.fault == kEnvSeek) {
            EXPECT_EQ(env.data, envOrig) << r.fault;
        }
        if (!r.bakTouched) {
            EXPECT_EQ(bak.data, bakOrig) << r.fault;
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
    MemFlash env(testsupport::PatternBytes(UPDATE_ENV_SIZE_OLD, 7)), bak(testsupport::PatternBytes(UPDATE_ENV_SIZE_NEW, 8));
    auto envOrig = env.data;
    Buffers buf;
    testsupport::TempDir dir;
    testsupport::ScratchLog log(dir);
    EXPECT_EQ(UPDATE_RefreshEnvCopies(env, bak, UPDATE_ENV_SIZE_OLD, buf.env.data(), buf.bak.data()), -1);
    EXPECT_TRUE(env.ops.empty());
    EXPECT_TRUE(bak.ops.empty());
    EXPECT_EQ(env.data, envOrig);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"BakEnv Failed to read flash"});
}

}  // namespace
