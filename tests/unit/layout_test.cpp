#include "flash/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "package/kinds.h"

TEST(Layout, BoardZeroIsTheNandBoard) {
    FLASH_LAYOUT_S* pst = nullptr;
    ASSERT_EQ(UPDATE_SelectLayout(&pst), 0);
    ASSERT_NE(pst, nullptr);
    EXPECT_EQ(pst->ulFlashType, FLASH_TYPE_NAND);
    EXPECT_EQ(pst->ulSupportMask, 0xFFu);
    EXPECT_STREQ(pst->stUboot.pszDev, "/dev/mtd1");
    EXPECT_STREQ(pst->stConfig.pszDev, "/dev/mtd3");
    EXPECT_STREQ(pst->stKernel.pszDev, "/dev/mtd4");
    EXPECT_STREQ(pst->stProgram.pszDev, "/dev/mtd5");
    EXPECT_STREQ(pst->stActivex.pszDev, "/dev/mtd6");
    EXPECT_EQ(pst->stTvConfig.pszDev, nullptr);
    EXPECT_EQ(UPDATE_ToolSlot(*pst), 8u);
    EXPECT_EQ(UPDATE_OemSlot(*pst), 10u);
    ASSERT_NE(pst->pstChipMap, nullptr);
    EXPECT_STREQ(pst->pstChipMap[FLASH_POS_PROGRAM].szPartName, "program");
    EXPECT_EQ(pst->pstChipMap[FLASH_POS_PROGRAM].ulOffset, 0x1200000u);
    EXPECT_EQ(pst->pstChipMap[FLASH_POS_PROGRAM].ulSize, 0x6880000u);
}

TEST(Layout, IndexesFindEveryBoardAndNothingElse) {
    const uint32_t masks[FLASH_BOARD_NUM] = {0xFF, 0x1F, 0x1F, 0x7FF, 0xFF, 0x107F, 0x8FF, 0x7FF, 0xFF};
    const uint32_t types[FLASH_BOARD_NUM] = {2, 2, 2, 1, 1, 1, 2, 2, 2};
    for (uint32_t id = 0; id < FLASH_BOARD_NUM; ++id) {
        FLASH_LAYOUT_S* pst = nullptr;
        ASSERT_EQ(UPDATE_SelectLayoutById(id, &pst), 0) << id;
        EXPECT_EQ(pst->ulSupportMask, masks[id]) << id;
        EXPECT_EQ(pst->ulFlashType, types[id]) << id;
        EXPECT_EQ(pst->pstChipMap, UPDATE_FindChipMap(id)->pstMap);
    }
    EXPECT_EQ(UPDATE_FindLayout(9), nullptr);
    EXPECT_EQ(UPDATE_FindChipMap(9), nullptr);
    FLASH_LAYOUT_S* pst = nullptr;
    EXPECT_EQ(UPDATE_SelectLayoutById(42, &pst), -1);
    EXPECT_EQ(pst, nullptr);
}

// Every map's partitions lie inside the device and never overlap, except the
// boot logos that a board keeps inside its environment partition.
TEST(Layout, ChipMapsArePlausibleAndDisjoint) {
    for (uint32_t id = 0; id < FLASH_BOARD_NUM; ++id) {
        const FLASH_CHIP_PART_S* map = UPDATE_FindChipMap(id)->pstMap;
        uint64_t ullDevEnd = map[0].ulSize ? uint64_t(map[0].ulOffset) + map[0].ulSize : UINT64_MAX;
        struct Span {
            uint64_t begin, end;
            unsigned pos;
        };
        std::vector<Span> spans;
        for (unsigned pos = 1; pos < FLASH_CHIP_PART_NUM; ++pos) {
            const auto& rec = map[pos];
            if (rec.szPartName[0] == '\0') {
                EXPECT_EQ(rec.ulSize, 0u) << id << "/" << pos;
                continue;
            }
            EXPECT_GT(rec.ulSize, 0u) << id << "/" << pos;
            EXPECT_LE(uint64_t(rec.ulOffset) + rec.ulSize, ullDevEnd) << id << "/" << pos;
            bool bInsideEnv = id == 2 && pos >= FLASH_POS_LOGO_ZH && pos <= FLASH_POS_LOGO_NON;
            if (bInsideEnv) {
                EXPECT_GE(rec.ulOffset, map[FLASH_POS_ENV].ulOffset);
                EXPECT_LE(rec.ulOffset + rec.ulSize, map[FLASH_POS_ENV].ulOffset + map[FLASH_POS_ENV].ulSize);
                continue;
            }
            spans.push_back({rec.ulOffset, uint64_t(rec.ulOffset) + rec.ulSize, pos});
        }
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
        for (size_t i = 1; i < spans.size(); ++i) {
            EXPECT_LE(spans[i - 1].end, spans[i].begin)
                << "board " << id << ": positions " << spans[i - 1].pos << " and " << spans[i].pos << " overlap";
        }
    }
}

TEST(Layout, SlavePartitionsAsGiven) {
    struct Case {
        uint32_t id;
        uint32_t off[3], size[3];
    };
    const Case cases[] = {
        {3, {0x16E0000, 0x1700000, 0x1A00000}, {0x20000, 0x300000, 0x600000}},
        {5, {0, 0xC300000, 0}, {0, 0x8000000, 0}},
        {7, {0x7440000, 0x74C0000, 0x77C0000}, {0x80000, 0x300000, 0x840000}},
        {0, {0, 0, 0}, {0, 0, 0}},
        {6, {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        const FLASH_CHIP_PART_S* map = UPDATE_FindChipMap(c.id)->pstMap;
        for (unsigned k = 0; k < 3; ++k) {
            EXPECT_EQ(map[FLASH_POS_UBOOT_SLAVE + k].ulOffset, c.off[k]) << c.id << "/" << k;
            EXPECT_EQ(map[FLASH_POS_UBOOT_SLAVE + k].ulSize, c.size[k]) << c.id << "/" << k;
        }
    }
}
