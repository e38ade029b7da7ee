// Read-back of a NAND image: an in-memory chip stands in for the partition,
// with its bad blocks given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "flash/partition.h"
#include "mem_mtd.h"
#include "package/pack_format.h"
#include "test_support.h"

namespace {

constexpr uint32_t kBlock = 4096;

// A NAND chip of whole blocks holding the bytes (erased behind them), the
// blocks at the byte offsets bad.
testsupport::MemMtd NandHolding(const std::string& bytes, const std::set<uint64_t>& bad) {
    std::set<uint32_t> badBlocks;
    for (uint64_t ullOffset : bad) badBlocks.insert(static_cast<uint32_t>(ullOffset / kBlock));
    const uint32_t blocks = static_cast<uint32_t>((bytes.size() + kBlock - 1) / kBlock);
    testsupport::MemMtd chip(testsupport::MemMtd::Type::kNand, blocks, kBlock, testsupport::MemMtd::kNandPage,
                             badBlocks);
    chip.Preload(0, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return chip;
}

// The bytes as a file of a scratch directory, open for reading and writing.
struct TempFile {
    explicit TempFile(const std::string& data) : path(dir / "file") {
        testsupport::WriteFile(path, data);
        fd = open(path.c_str(), O_RDWR);
        EXPECT_GE(fd, 0) << path;
    }
    ~TempFile() { close(fd); }
    testsupport::TempDir dir;
    std::string path;
    int fd;
};
}  // namespace

TEST(FlashReadBack, SkipsBadBlocksAsNandwriteDoes) {
    const std::string image = testsupport::Pattern(2 * kBlock + 100, 1);
    const std::string head(300, 'H');
    const std::string erased(kBlock, '\xff');
    TempFile pkg(head + image);
    // Block 1 is bad: the image's second block sits in block 2.
    std::string flash = image.substr(0, kBlock) + erased + image.substr(kBlock) + std::string(kBlock - 100, '\xff');
    const struct {
        std::set<uint64_t> bad;
        std::string flash;
        int ret;
        uint64_t at;
    } cases[] = {
        {{kBlock}, flash, FLASH_READBACK_SAME, 0},
        {{}, image + std::string(kBlock, '\xff'), FLASH_READBACK_SAME, 0},
        {{kBlock}, [&] { std::string f = flash; f[2 * kBlock + 5] ^= 1; return f; }(), FLASH_READBACK_DIFFERS,
         kBlock + 5},
        {{}, [] (std::string f) { f[17] = 'X'; return f; }(image + erased), FLASH_READBACK_DIFFERS, 17},
        {{}, image.substr(0, kBlock), FLASH_READBACK_UNREADABLE, 0},                 // the partition ends first
        {{0, kBlock, 2 * kBlock, 3 * kBlock}, flash, FLASH_READBACK_UNREADABLE, 0},  // no good block left
    };
    for (const auto& c : cases) {
        testsupport::MemMtd chip = NandHolding(c.flash, c.bad);
        uint64_t ullAt = 0;
        EXPECT_EQ(FLASH_CompareReadBack(pkg.fd, 300, static_cast<uint32_t>(image.size()), chip, kBlock, &ullAt),
                  c.ret);
        if (c.ret == FLASH_READBACK_DIFFERS) {
            EXPECT_EQ(ullAt, c.at);
        }
    }
}

TEST(FlashFacts, UsableBytesLessBadBlocks) {
    EXPECT_EQ(FLASH_UsableBytes({"/dev/mtd4", 1, 4, 0x800000, 0x20000, 0, 0, 0}), 0x800000u);
    EXPECT_EQ(FLASH_UsableBytes({"/dev/mtd4", 1, 4, 0x800000, 0x20000, 3, 0, 0}), 0x800000u - 3 * 0x20000);
    EXPECT_EQ(FLASH_UsableBytes({"/dev/mtd4", 1, 4, 0x800000, 0x20000, 64, 0, 0}), 0u);
    EXPECT_EQ(FLASH_UsableBytes({"/dev/mtd4", 1, 4, 0x800000, 0x20000, 1000, 0, 0}), 0u);
}

TEST(FlashFacts, NotAnMtdDevice) {
    FLASH_DEV_FACTS_S st;
    FLASH_ReadDevFacts("/dev/null", &st);
    EXPECT_EQ(st.bKnown, 0u);
    FLASH_ReadDevFacts("/nonexistent/mtd4", &st);
    EXPECT_EQ(st.bKnown, 0u);
    EXPECT_STREQ(st.pszDev, "/nonexistent/mtd4");
}

TEST(PackMember, InsideTheFileAndNameTerminated) {
    const struct {
        uint32_t len, off;
        uint64_t size;
        UPDATE_MEMBER_FAULT_E fault;
    } cases[] = {
        {0, 0xFFFFFFFF, 0, UPDATE_MEMBER_OK},  // absent
        {10, 4096, 4106, UPDATE_MEMBER_OK},
        {10, 4096, 4105, UPDATE_MEMBER_PAST_END},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, UPDATE_MEMBER_PAST_END},  // wraps in 32 bits
        {0xFFFFFFFF, 1, 0x100000000ull, UPDATE_MEMBER_OK},
    };
    for (const auto& c : cases) {
        UPDATE_FILE_S f{};
        f.FileLength = c.len;
        f.FileOffset = c.off;
        EXPECT_EQ(UPDATE_CheckMember(f, c.size), c.fault) << c.len << "@" << c.off;
    }
    UPDATE_FILE_S f{};
    EXPECT_TRUE(UPDATE_FileNameTerminated(f));
    std::memset(f.FileName, 'N', sizeof(f.FileName));
    EXPECT_FALSE(UPDATE_FileNameTerminated(f));
    f.FileName[127] = '\0';
    EXPECT_TRUE(UPDATE_FileNameTerminated(f));
}

// Members lie behind the header and the descriptors read, and share no byte.
TEST(PackMember, PlacedBehindTheTableAndApart) {
    struct Member {
        uint32_t len, off;
    };
    const struct {
        const char* pszName;
        uint32_t ulFileNum;
        std::vector<Member> members;  // by slot
        uint32_t ulSlot;              // the member checked
        UPDATE_MEMBER_FAULT_E fault;
        uint32_t ulOther;
    } cases[] = {
        {"right_after_the_header", 11, {{10, 4096}, {10, 4106}}, 0, UPDATE_MEMBER_OK, 0},
        {"inside_the_header", 11, {{10, 0}}, 0, UPDATE_MEMBER_IN_HEAD, 0},
        {"just_before_the_header_end", 11, {{10, 4095}}, 0, UPDATE_MEMBER_IN_HEAD, 0},
        {"inside_a_fifteenth_descriptor", 15, {{10, 4100}}, 0, UPDATE_MEMBER_IN_HEAD, 0},
        {"behind_a_fifteenth_descriptor", 15, {{10, 4212}}, 0, UPDATE_MEMBER_OK, 0},
        {"one_byte_shared", 11, {{10, 4096}, {10, 4105}}, 1, UPDATE_MEMBER_OVERLAP, 0},
        {"same_place", 11, {{10, 4096}, {0, 0}, {10, 4096}}, 0, UPDATE_MEMBER_OVERLAP, 2},
        {"absent_members_take_no_room", 11, {{10, 4096}, {0, 4096}}, 0, UPDATE_MEMBER_OK, 0},
        {"past_the_end_first", 11, {{100000, 4096}}, 0, UPDATE_MEMBER_PAST_END, 0},
    };
    for (const auto& c : cases) {
        UPDATE_FILE_TABLE_S stTable;
        stTable.ulFileNum = c.ulFileNum;
        stTable.astFile.resize(c.ulFileNum);
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            stTable.astFile[i].FileLength = c.members[i].len;
            stTable.astFile[i].FileOffset = c.members[i].off;
        }
        uint32_t ulOther = 99;
        EXPECT_EQ(UPDATE_CheckMemberPlace(stTable, c.ulSlot, 8192, &ulOther), c.fault) << c.pszName;
        if (c.fault == UPDATE_MEMBER_OVERLAP) {
            EXPECT_EQ(ulOther, c.ulOther) << c.pszName;
        }
    }
}
