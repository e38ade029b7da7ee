// The write plan of a pass checked against the package and the partitions'
// facts, without a device: the descriptors, the file size, the partition
// sizes and bad blocks are given.
#include "apply/write_plan.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apply/relaunch.h"
#include "foundation/log.h"
#include "foundation/shell.h"
#include "board/kinds.h"
#include "flash_test_util.h"
#include "test_support.h"

namespace {

using namespace flashtest;

constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kAll = UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE;

struct Desc {
    uint32_t ulLength, ulOffset, ulFlash;
};

struct Dev {
    const char* pszDev;
    uint64_t ullSize;
    uint32_t ulBad;  // bad blocks in the partition
    bool bKnown;
    bool bUbi = false;  // an attached UBI device sits on it
};

struct PlanCase {
    const char* pszName;
    uint32_t ulBoard;
    FLASH_ROOT_FS_S stRoot;
    uint32_t ulPassKinds;
    std::map<uint32_t, Desc> descs;  // by slot
    uint32_t ulFileNum;
    uint64_t ullFileSize;
    std::vector<Dev> devs;
    const char* pszFile;
    const char* pszFaultRow;    // null: the plan passes
    const char* pszReason;      // part of the reason
    std::set<UPDATE_PLAN_ROW_E> absent;
};

// Board 0: kernel /dev/mtd4 (slot 3), program /dev/mtd5 (slot 4), web
// plug-in /dev/mtd6 (slot 5); four blocks each here.
const std::vector<Dev> kNandDevs = {
    {"/dev/mtd4", 4 * kBlock, 0, true}, {"/dev/mtd5", 4 * kBlock, 0, true}, {"/dev/mtd6", 4 * kBlock, 0, true}};
const std::map<uint32_t, Desc> kFull = {{3, {1000, 4096, 0}}, {4, {2000, 5096, 0}}, {5, {3000, 7096, 0}}};
constexpr uint64_t kFullSize = 10096;

std::vector<Dev> WithDev(Dev d) {
    std::vector<Dev> v = kNandDevs;
    for (auto& x : v)
        if (std::string(x.pszDev) == d.pszDev) x = d;
    return v;
}

// Board 3 (NOR): the kernel's range of the map is 0x200000..0x500000; the
// chip /dev/mtd0 is 32 MiB.
const std::vector<Dev> kNorChip = {{"/dev/mtd0", 0x2000000, 0, true}};

const PlanCase kCases[] = {
    {"all_members_fit", 0, kJffs2, kAll, kFull, 11, kFullSize, kNandDevs, "/tmp/Program.bin", nullptr, "", {}},
    {"kernel_fills_the_good_blocks", 0, kJffs2, kAll,
     {{3, {3 * kBlock, 4096, 0}}, {4, {1, 4096 + 3 * kBlock, 0}}, {5, {1, 4097 + 3 * kBlock, 0}}}, 11, 4098 + 3 * kBlock, WithDev({"/dev/mtd4", 4 * kBlock, 1, true}), "/tmp/Program.bin", nullptr, "", {}},
    {"kernel_needs_a_bad_block", 0, kJffs2, kAll,
     {{3, {3 * kBlock + 1, 4096, 0}}, {4, {1, 4097 + 3 * kBlock, 0}}, {5, {1, 4098 + 3 * kBlock, 0}}}, 11,
     4099 + 3 * kBlock,
     WithDev({"/dev/mtd4", 4 * kBlock, 1, true}), "/tmp/Program.bin", "uImage",
     "does not fit /dev/mtd4: 524288 bytes, 1 bad blocks, 393216 usable", {}},
    {"program_larger_than_its_partition", 0, kJffs2, kAll,
     {{3, {1, 4096, 0}}, {4, {4 * kBlock + 1, 4097, 0}}, {5, {1, 4098 + 4 * kBlock, 0}}}, 11, 4099 + 4 * kBlock,
     kNandDevs,
     "/tmp/Program.bin", "program", "does not fit /dev/mtd5", {}},
    {"every_block_bad", 0, kJffs2, kAll, kFull, 11, kFullSize, WithDev({"/dev/mtd6", 4 * kBlock, 4, true}),
     "/tmp/Program.bin", "activex", "0 usable", {}},
    {"member_past_the_end", 0, kJffs2, kAll, {{3, {1000, 9500, 0}}, {4, {2000, 5096, 0}}, {5, {3000, 7096, 0}}}, 11,
     kFullSize, kNandDevs, "/tmp/Program.bin", "uImage", "runs past the end of the package (10096 bytes)", {}},
    {"member_ending_exactly_at_the_end", 0, kJffs2, kAll,
     {{3, {1000, 9096, 0}}, {4, {2000, 5096, 0}}, {5, {2000, 7096, 0}}}, 11, kFullSize, kNandDevs,
     "/tmp/Program.bin", nullptr, "", {}},
    {"offset_plus_length_wraps_32_bits", 0, kJffs2, kAll,
     {{3, {0x2000, 0xFFFFF000, 0}}, {4, {2000, 5096, 0}}, {5, {3000, 7096, 0}}}, 11, kFullSize, kNandDevs,
     "/tmp/Program.bin", "uImage", "offset 4294963200, length 8192 runs past the end", {}},
    {"all_skips_an_absent_kernel", 0, kJffs2, kAll, {{4, {2000, 5096, 0}}, {5, {3000, 7096, 0}}}, 11, kFullSize,
     kNandDevs, "/tmp/Program.bin", nullptr, "", {UPDATE_ROW_UIMAGE}},
    {"all_skips_slots_beyond_the_count", 0, kJffs2, kAll, kFull, 4, kFullSize, kNandDevs, "/tmp/Program.bin",
     nullptr, "", {UPDATE_ROW_PROGRAM, UPDATE_ROW_ACTIVEX}},
    {"uImage_asked_alone_must_be_there", 0, kJffs2, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_UPDATE,
     {{4, {2000, 5096, 0}}}, 11, kFullSize, kNandDevs, "/tmp/Program.bin", "uImage",
     "the package has no such image (descriptor 3 is empty)", {}},
    {"u-boot_asked_alone_must_be_there", 0, kJffs2, UPDATE_TYPE_UBOOT, kFull, 11, kFullSize, kNandDevs,
     "/tmp/Program.bin", "u-boot", "no such image", {}},
    {"config_needs_no_image", 0, kJffs2, UPDATE_TYPE_CONFIG, {}, 11, 4096, {}, "/tmp/Program.bin", nullptr, "", {}},
    {"config_on_ubi_era_root", 0, kUbiEra, UPDATE_TYPE_CONFIG, {}, 11, 4096, {}, "/tmp/Program.bin", nullptr, "", {}},
    {"partition_that_does_not_answer", 0, kJffs2, kAll, kFull, 11, kFullSize,
     WithDev({"/dev/mtd5", 0, 0, false}), "/tmp/Program.bin", "program",
     "/dev/mtd5 does not answer as a flash partition", {}},
    {"package_path_too_long_for_a_word", 0, kJffs2, kAll, kFull, 11, kFullSize, kNandDevs,
     "/mnt/usb/firmware/releases/2026/december/recorder/board0/Program.bin", "uImage",
     "exceeds what the command runner takes", {}},
    {"package_path_with_a_blank", 0, kJffs2, kAll, kFull, 11, kFullSize, kNandDevs, "/mnt/usb/new fw/Program.bin",
     "uImage", "no command line can name /dev/mtd4", {}},
    {"member_inside_the_header", 0, kJffs2, kAll, {{3, {1000, 0, 0}}, {4, {2000, 5096, 0}}, {5, {3000, 7096, 0}}},
     11, kFullSize, kNandDevs, "/tmp/Program.bin", "uImage",
     "the image at offset 0 lies inside the header or the descriptor table (images begin at 4096)", {}},
    {"member_inside_a_long_descriptor_table", 0, kJffs2, kAll,
     {{3, {1000, 4100, 0}}, {4, {2000, 5096, 0}}, {5, {3000, 7096, 0}}}, 15, kFullSize, kNandDevs,
     "/tmp/Program.bin", "uImage", "(images begin at 4212)", {}},
    {"members_that_overlap", 0, kJffs2, kAll, {{3, {1000, 4096, 0}}, {4, {2000, 5000, 0}}, {5, {3000, 7096, 0}}},
     11, kFullSize, kNandDevs, "/tmp/Program.bin", "uImage",
     "the image at offset 4096, length 1000 overlaps the member at slot 4", {}},
    {"overlap_with_a_member_the_pass_does_not_write", 0, kJffs2, UPDATE_TYPE_UIMAGE,
     {{3, {1000, 4096, 0}}, {8, {10, 5000, 0}}}, 11, kFullSize, kNandDevs, "/tmp/Program.bin", "uImage",
     "overlaps the member at slot 8", {}},
    {"all_with_no_image_at_all", 0, kJffs2, kAll, {}, 11, 4096, kNandDevs, "/tmp/Program.bin", "All.bin",
     "the package holds no image for any row of the pass", {}},
    {"all_with_only_the_customization_archive", 0, kJffs2, kAll, {{10, {100, 4096, 0}}}, 11, 4196, kNandDevs,
     "/tmp/Program.bin", nullptr, "", {UPDATE_ROW_UIMAGE, UPDATE_ROW_PROGRAM, UPDATE_ROW_ACTIVEX}},
    {"erase_under_an_attached_ubi", 0, kJffs2, kAll, kFull, 11, kFullSize,
     WithDev({"/dev/mtd5", 4 * kBlock, 0, true, true}), "/tmp/Program.bin", "program",
     "/dev/mtd5 carries the attached UBI device ubi0 and is not erased", {}},
    {"ubi_volume_fits", 6, kUbiEra, UPDATE_TYPE_TVCONFIG, {{14, {5160960, 4212, 0}}}, 15, 4212 + 5160960,
     {{"/dev/mtd9", 64 * kBlock, 0, true, true}, {"/dev/ubi0_0", 5160960, 0, true}}, "/tmp/Program.bin", nullptr,
     "", {}},
    {"ubi_volume_one_byte_too_small", 6, kUbiEra, UPDATE_TYPE_TVCONFIG, {{14, {5160961, 4212, 0}}}, 15,
     4212 + 5160961, {{"/dev/mtd9", 64 * kBlock, 0, true, true}, {"/dev/ubi0_0", 5160960, 0, true}},
     "/tmp/Program.bin", "tvconfig", "does not fit the UBI volume /dev/ubi0_0 (5160960 bytes)", {}},
    {"ubi_volume_missing", 6, kUbiEra, UPDATE_TYPE_TVCONFIG, {{14, {100, 4212, 0}}}, 15, 4312,
     {{"/dev/mtd9", 64 * kBlock, 0, true}}, "/tmp/Program.bin", "tvconfig",
     "/dev/ubi0_0 does not answer as a UBI volume", {}},
    {"nor_kernel_inside_its_range", 3, kJffs2, UPDATE_TYPE_UIMAGE, {{3, {0x300000, 4096, 0x200000}}}, 14,
     4096 + 0x300000, kNorChip, "/tmp/Program.bin", nullptr, "", {UPDATE_ROW_SLAVE_KERNEL}},
    {"nor_kernel_over_the_boot_loader", 3, kJffs2, UPDATE_TYPE_UIMAGE, {{3, {0x1000, 4096, 0}}}, 14, 0x2000,
     kNorChip, "/tmp/Program.bin", "uImage",
     "flash range 0x0..0x1000 lies outside the partition \"kernel\" at 0x200000..0x500000", {}},
    {"nor_kernel_running_into_the_program", 3, kJffs2, UPDATE_TYPE_UIMAGE, {{3, {0x300001, 4096, 0x200000}}}, 14,
     4097 + 0x300000, kNorChip, "/tmp/Program.bin", "uImage", "lies outside the partition", {}},
    {"nor_chip_smaller_than_the_map", 3, kJffs2, UPDATE_TYPE_UIMAGE, {{3, {0x1000, 4096, 0x400000}}}, 14, 0x2000,
     {{"/dev/mtd0", 0x400000, 0, true}}, "/tmp/Program.bin", "uImage", "beyond the end of /dev/mtd0 (0x400000)", {}},
    {"nor_slave_kernel_row_follows_the_kernel", 3, kJffs2, UPDATE_TYPE_UIMAGE,
     {{3, {0x1000, 4096, 0x200000}}, {12, {0x1000, 8192, 0}}}, 14, 0x3000, kNorChip, "/tmp/Program.bin",
     "slave uImage", "lies outside the partition \"kernel_slave\"", {}},
    {"nor_absent_slave_kernel_is_skipped", 3, kJffs2, UPDATE_TYPE_UIMAGE, {{3, {0x1000, 4096, 0x200000}}}, 14,
     0x2000, kNorChip, "/tmp/Program.bin", nullptr, "", {UPDATE_ROW_SLAVE_KERNEL}},
    {"nor_slave_kernel_asked_alone_must_be_there", 3, kJffs2, UPDATE_TYPE_SLAVEKERNEL, {}, 14, 0x2000, kNorChip,
     "/tmp/Program.bin", "slave uImage", "no such image", {}},
};

class WritePlanCheck : public ::testing::TestWithParam<PlanCase> {};

TEST_P(WritePlanCheck, AgainstPackageAndPartitions) {
    const PlanCase& c = GetParam();
    const FLASH_LAYOUT_S* pstLayout = Layout(c.ulBoard);
    ASSERT_NE(pstLayout, nullptr);
    UPDATE_FILE_TABLE_S stTable;
    stTable.ulFileNum = c.ulFileNum;
    stTable.astFile.resize(15);
    for (const auto& [slot, d] : c.descs) {
        UPDATE_FILE_S& f = stTable.astFile[slot];
        std::snprintf(f.FileName, sizeof(f.FileName), "member%u", slot);
        f.FileLength = d.ulLength;
        f.FileOffset = d.ulOffset;
        f.FlashOffset = d.ulFlash;
    }
    std::vector<FLASH_DEV_FACTS_S> facts;
    for (const Dev& d : c.devs) {
        facts.push_back({d.pszDev, d.bKnown ? 1u : 0u, d.bKnown ? 4u : 0u, d.ullSize, kBlock, d.ulBad,
                         d.bUbi ? 1u : 0u, 0});
    }
    UPDATE_PLAN_INPUT_S stIn{pstLayout, c.stRoot, c.ulPassKinds, &stTable, c.ullFileSize, c.pszFile,
                             facts.data(), static_cast<unsigned>(facts.size()), "All.bin"};
    UPDATE_WRITE_PLAN_S stPlan;
    UPDATE_FAULT_S stFault;
    int iRet = UPDATE_CheckWritePlan(stIn, &stPlan, &stFault);
    if (!c.pszFaultRow) {
        ASSERT_EQ(iRet, 0) << stFault.Text();
        for (uint32_t i = 0; i < UPDATE_ROW_NUM; ++i) {
            auto eRow = static_cast<UPDATE_PLAN_ROW_E>(i);
            const UPDATE_PLAN_ROW_S& stRow = stPlan.astRow[i];
            EXPECT_EQ(stRow.bRuns != 0, UPDATE_PlanRowRuns(*pstLayout, c.ulPassKinds, eRow)) << i;
            if (!g_astPlanRows[i].bPartition()) continue;
            EXPECT_EQ(stRow.bAbsent != 0, c.absent.count(eRow) == 1) << g_astPlanRows[i].pszName;
            if (stRow.bRuns && !stRow.bAbsent) {
                EXPECT_NE(stRow.stWrite.ulKind, 0u) << i;
            }
        }
        // The stores run with the archive; the boot environment is refreshed
        // only where the boot loader is written.
        const UPDATE_PLAN_ROW_S& stCustom = stPlan.astRow[UPDATE_ROW_CUSTOM];
        if (stCustom.bRuns) {
            EXPECT_EQ(stCustom.bAbsent != 0, stTable.Slot(UPDATE_OemSlot(*pstLayout)).FileLength == 0);
        }
        const UPDATE_PLAN_ROW_S& stEnv = stPlan.astRow[UPDATE_ROW_BOOTENV];
        const UPDATE_PLAN_ROW_S& stUboot = stPlan.astRow[UPDATE_ROW_UBOOT];
        if (stEnv.bRuns) {
            EXPECT_EQ(stEnv.bAbsent == 0, stUboot.bRuns && !stUboot.bAbsent);
        }
        return;
    }
    ASSERT_EQ(iRet, -1);
    EXPECT_EQ(stFault.lCode, -1);
    // "ROW: REASON": the failing row in front of its reason.
    const std::string text = stFault.Text();
    const std::string row = std::string(c.pszFaultRow) + ": ";
    ASSERT_EQ(text.compare(0, row.size(), row), 0) << text;
    EXPECT_NE(text.find(c.pszReason, row.size()), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, WritePlanCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlanCase>& i) {
                             std::string name = i.param.pszName;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

TEST(WritePlanCheck, RowsThatRunAndTheirCommands) {
    const FLASH_LAYOUT_S* pstLayout = Layout(0);
    UPDATE_FILE_TABLE_S stTable;
    stTable.ulFileNum = 11;
    stTable.astFile.resize(11);
    stTable.astFile[3] = {"uImage", 1000, 4096, 0, 0};
    std::vector<FLASH_DEV_FACTS_S> facts = {{"/dev/mtd4", 1, 4, 4 * kBlock, kBlock, 0, 0, 0}};
    UPDATE_PLAN_INPUT_S stIn{pstLayout, kJffs2, UPDATE_TYPE_UIMAGE | UPDATE_TYPE_CONFIG, &stTable, 5096,
                             "/tmp/Program.bin", facts.data(), 1, "All.bin"};
    UPDATE_WRITE_PLAN_S stPlan;
    UPDATE_FAULT_S stFault;
    ASSERT_EQ(UPDATE_CheckWritePlan(stIn, &stPlan, &stFault), 0) << stFault.Text();
    EXPECT_STREQ(stPlan.szFile, "/tmp/Program.bin");
    const UPDATE_PLAN_ROW_S& stKernel = stPlan.astRow[UPDATE_ROW_UIMAGE];
    EXPECT_STREQ(stKernel.pszDev, "/dev/mtd4");
    EXPECT_STREQ(stKernel.stWrite.szEraseCmd, "/tmp/busybox flash_eraseall /dev/mtd4");
    EXPECT_STREQ(stKernel.stWrite.szWriteCmd, "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 1000 -m /tmp/Program.bin");
    EXPECT_TRUE(stKernel.stWrite.bReadBack);
    const UPDATE_PLAN_ROW_S& stConfig = stPlan.astRow[UPDATE_ROW_CONFIG];
    EXPECT_TRUE(stConfig.bRuns);
    EXPECT_STREQ(stConfig.stWrite.szEraseCmd, "/tmp/busybox flash_eraseall /dev/mtd3");
    EXPECT_STREQ(stConfig.stWrite.szWriteCmd, "");
    for (auto eRow : {UPDATE_ROW_PROGRAM, UPDATE_ROW_ACTIVEX, UPDATE_ROW_UBOOT, UPDATE_ROW_SLAVE_KERNEL}) {
        EXPECT_FALSE(stPlan.astRow[eRow].bRuns) << eRow;
    }
}

TEST(WritePlanDirect, ImageAgainstItsPartition) {
    const FLASH_LAYOUT_S* pstNand = Layout(0);
    const FLASH_LAYOUT_S* pstNor = Layout(3);
    const FLASH_DEV_FACTS_S stMtd5 = {"/dev/mtd5", 1, 4, 4 * kBlock, kBlock, 1, 0, 0};
    const FLASH_DEV_FACTS_S stNor = {"/dev/mtd4", 1, 3, 0x300000, 0x10000, 0, 0, 0};
    const FLASH_DEV_FACTS_S stGone = {"/dev/mtd5", 0, 0, 0, 0, 0, 0, 0};
    const struct {
        const FLASH_LAYOUT_S* pstLayout;
        const char* pszDev;
        const char* pszFile;
        uint64_t ullSize;
        const FLASH_DEV_FACTS_S* pstFacts;
        const char* pszReason;  // null: accepted
    } cases[] = {
        {pstNand, "/dev/mtd5", "/tmp/program.img", 3 * kBlock, &stMtd5, nullptr},
        {pstNand, "/dev/mtd5", "/tmp/program.img", 3 * kBlock + 1, &stMtd5, "does not fit /dev/mtd5"},
        {pstNand, "/dev/mtd5", "/tmp/program.img", 0, &stMtd5, "is empty"},
        {pstNand, "/dev/mtd5", "/tmp/program.img", 100, &stGone, "does not answer"},
        {pstNand, "/dev/mtd5", "/mnt/usb/a-directory-name-that-is-long/and-longer-still/program.img", 100, &stMtd5,
         "exceeds what the command runner takes"},
        {pstNor, "/dev/mtd4", "/tmp/uImage", 0x300000, &stNor, nullptr},
        {pstNor, "/dev/mtd4", "/tmp/uImage", 0x300001, &stNor, "does not fit /dev/mtd4"},
    };
    for (const auto& c : cases) {
        FLASH_WRITE_PLAN_S stWrite;
        UPDATE_FAULT_S stFault;
        int iRet = UPDATE_CheckDirectPlan(c.pstLayout, c.pszDev, c.pszFile, c.ullSize, *c.pstFacts, &stWrite, &stFault);
        if (!c.pszReason) {
            EXPECT_EQ(iRet, 0) << c.ullSize << " " << stFault.Text();
        } else {
            EXPECT_EQ(iRet, -1) << c.pszReason;
            const std::string text = stFault.Text();
            const std::string dev = std::string(c.pszDev) + ": ";
            EXPECT_EQ(text.compare(0, dev.size(), dev), 0) << text;
            EXPECT_NE(text.find(c.pszReason, dev.size()), std::string::npos) << text;
        }
    }
}

TEST(WritePlanPath, CommandPathIsTheOriginalOrAShortAlias) {
    char sz[UPDATE_PATH_LEN];
    UPDATE_CommandPath("/mnt/share/Program.bin", sz, sizeof(sz));
    EXPECT_STREQ(sz, "/mnt/share/Program.bin");
    const std::string alias = "/tmp/updpkg." + std::to_string(getpid());
    for (const char* psz : {"/mnt/usb/new fw/Program.bin", "/mnt/usb/firmware/releases/2026/december/recorder/board0/Program.bin"}) {
        UPDATE_CommandPath(psz, sz, sizeof(sz));
        EXPECT_EQ(sz, alias) << psz;
    }
}

TEST(WritePlanPath, AliasLinksToTheFileAndGoesAway) {
    testsupport::TempDir dir;
    const std::string deep = dir / std::string(60, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    const std::string file = deep + "/Program.bin";
    testsupport::WriteFile(file, "package");
    std::string aliasPath;
    {
        UPDATE_PackageAlias alias(file.c_str());
        aliasPath = alias.path();
        EXPECT_LT(aliasPath.size(), UPDATE_EXEC_ARG_LEN);
        EXPECT_EQ(testsupport::ReadFile(alias.path()), "package");
    }
    EXPECT_FALSE(testsupport::Exists(aliasPath));
    {
        UPDATE_PackageAlias same("/tmp/Program.bin");
        EXPECT_STREQ(same.path(), "/tmp/Program.bin");
    }
}

TEST(ExecCmdFits, LimitsOfTheCommandRunner) {
    const std::string word63(63, 'w');
    const struct {
        std::string cmd;
        bool fits;
    } cases[] = {
        {"/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 1000 -m /tmp/Program.bin", true},
        {"/bin/echo " + word63, true},
        {"/bin/echo " + word63 + "x", false},
        {"  /bin/echo\t\ta   b  ", true},
        {std::string(511, 'a').replace(10, 1, " ").replace(70, 1, " ").replace(130, 1, " ").replace(190, 1, " ")
             .replace(250, 1, " ").replace(310, 1, " ").replace(370, 1, " ").replace(430, 1, " ")
             .replace(490, 1, " "), true},
        {std::string(512, ' '), false},
        {"x" + std::string(30, ' ') + [] { std::string s; for (int i = 0; i < 29; ++i) s += " a"; return s; }(),
         true},
        {[] { std::string s = "p"; for (int i = 0; i < 30; ++i) s += " a"; return s; }(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(UPDATE_ExecCmdFits(c.cmd.c_str()), c.fits) << c.cmd;
}

}  // namespace

// A name that fills its 128 bytes, in a descriptor whose other fields hold no
// zero byte either, sitting alone in its heap block: the log line holds the
// 128 bytes and nothing of what follows (the sanitizer build sees any read
// past the block).
TEST(DescriptorName, LoggedAsAtMost128Bytes) {
    auto pstFile = std::make_unique<UPDATE_FILE_S>();
    std::memset(pstFile->FileName, 'N', sizeof(pstFile->FileName));
    pstFile->FileLength = 0x41414141;
    pstFile->FileOffset = 0x42424242;
    pstFile->FlashOffset = 0x43434343;
    pstFile->ulReserved = 0x44444444;
    FILE* pLog = std::tmpfile();
    ASSERT_NE(pLog, nullptr);
    g_pLogFile = pLog;
    EXPECT_NE(UPDATE_ExtractTool(pstFile.get(), "/nonexistent/Program.bin"), 0);
    g_pLogFile = nullptr;
    std::rewind(pLog);
    std::string log;
    char buf[1024];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), pLog)) > 0) log.append(buf, n);
    std::fclose(pLog);
    const std::string expected = "read FileName:" + std::string(128, 'N') + ", FileLength:1094795585, ";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}
