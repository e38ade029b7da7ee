#include "board/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "apply/write_plan.h"
#include "build_config.h"
#include "board/kinds.h"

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
    for (uint32_t id = 0; id < FLASH_BOARD_NUM; ++id) {
        FLASH_LAYOUT_S* pst = nullptr;
        ASSERT_EQ(UPDATE_SelectLayoutById(id, &pst), 0) << id;
        EXPECT_EQ(pst, UPDATE_FindLayout(id)->pstLayout) << id;
        EXPECT_TRUE(pst->ulFlashType == FLASH_TYPE_NOR || pst->ulFlashType == FLASH_TYPE_NAND) << id;
        EXPECT_EQ(pst->pstChipMap, UPDATE_FindChipMap(id)->pstMap);
    }
    EXPECT_EQ(UPDATE_FindLayout(FLASH_BOARD_NUM), nullptr);
    EXPECT_EQ(UPDATE_FindChipMap(FLASH_BOARD_NUM), nullptr);
    FLASH_LAYOUT_S* pst = nullptr;
    EXPECT_EQ(UPDATE_SelectLayoutById(42, &pst), -1);
    EXPECT_EQ(pst, nullptr);
}

TEST(Layout, SelectionTakesTheBoardOfTheBuild) {
    FLASH_LAYOUT_S* pstBuilt = nullptr;
    ASSERT_EQ(UPDATE_SelectLayout(&pstBuilt), 0);
    EXPECT_EQ(pstBuilt, UPDATE_FindLayout(UPDATE_BUILD_BOARD_ID)->pstLayout);
    EXPECT_EQ(pstBuilt->pstChipMap, UPDATE_FindChipMap(UPDATE_BUILD_BOARD_ID)->pstMap);
}

namespace {

const FLASH_LAYOUT_S& Board(uint32_t id) {
    FLASH_LAYOUT_S* pst = nullptr;
    EXPECT_EQ(UPDATE_SelectLayoutById(id, &pst), 0) << id;
    return *pst;
}

bool HasRecord(const FLASH_CHIP_PART_S& rec) { return rec.szPartName[0] != '\0' && rec.ulSize != 0; }

}  // namespace

// A kind the board accepts has its partition; the update tool's image and the
// customization archive, placed from the web plug-in's slot, only where the
// web plug-in has one.
TEST(Layout, MaskAcceptsOnlyKindsWithAPartition) {
    for (uint32_t id = 0; id < FLASH_BOARD_NUM; ++id) {
        const FLASH_LAYOUT_S& st = Board(id);
        for (const UPDATE_PLAN_ROW_DEF_S& row : g_astPlanRows) {
            if (!row.bPartition()) continue;
            if (st.ulSupportMask & row.ulKind) {
                EXPECT_NE((st.*row.pstKindPart->pstPart).pszDev, nullptr) << "board " << id << ": " << row.pszName;
            }
        }
        if (!st.stActivex.pszDev) {
            EXPECT_EQ(st.ulSupportMask & (UPDATE_TYPE_UPDATE | UPDATE_TYPE_OEM), 0u) << id;
        }
    }
}

// No two written partitions share a package slot or a device, and neither
// the update tool's slot nor the customization archive's is one of theirs.
TEST(Layout, SlotsAndDevicesOfAWrittenPartitionAreItsOwn) {
    for (uint32_t id = 0; id < FLASH_BOARD_NUM; ++id) {
        const FLASH_LAYOUT_S& st = Board(id);
        std::vector<uint32_t> slots;
        std::vector<std::string> devs;
        for (const UPDATE_PLAN_ROW_DEF_S& row : g_astPlanRows) {
            if (!row.bPartition()) continue;
            const FLASH_PART_S& part = st.*row.pstKindPart->pstPart;
            if (!part.pszDev) continue;
            slots.push_back(part.ulSlot);
            devs.emplace_back(part.pszDev);
        }
        if (st.stActivex.pszDev) {
            slots.push_back(UPDATE_ToolSlot(st));
            slots.push_back(UPDATE_OemSlot(st));
        }
        std::sort(slots.begin(), slots.end());
        std::sort(devs.begin(), devs.end());
        EXPECT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end()) << "board " << id << ": a slot twice";
        EXPECT_EQ(std::adjacent_find(devs.begin(), devs.end()), devs.end()) << "board " << id << ": a device twice";
    }
}

// A NAND board writes partition by partition: each device it writes is a
// partition of its flash map.
TEST(Layout, DevicesOfTheNandBoardsAreInTheirMap) {
    unsigned uNand = 0;
    for (uint32_t id = 0; id < FLASH_BOARD_NUM; ++id) {
        const FLASH_LAYOUT_S& st = Board(id);
        if (st.ulFlashType != FLASH_TYPE_NAND) continue;
        ++uNand;
        for (const UPDATE_PLAN_ROW_DEF_S& row : g_astPlanRows) {
            if (!row.bPartition()) continue;
            if (!(st.*row.pstKindPart->pstPart).pszDev) continue;
            EXPECT_TRUE(HasRecord(st.pstChipMap[row.pstKindPart->eMapPos])) << "board " << id << ": " << row.pszName;
        }
    }
    EXPECT_GT(uNand, 0u);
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

// The slave update writes a slave image only where the map gives the slave
// partition a size: that is where the board has the slave partition's device.
TEST(Layout, SlavePartitionsOfTheMapAreTheBoardsSlaveDevices) {
    unsigned uSlaves = 0;
    for (uint32_t id = 0; id < FLASH_BOARD_NUM; ++id) {
        const FLASH_LAYOUT_S& st = Board(id);
        for (const UPDATE_PLAN_ROW_DEF_S& row : g_astPlanRows) {
            if (!row.bPartition()) continue;
            if (!row.bSlave) continue;
            const bool bDevice = (st.*row.pstKindPart->pstPart).pszDev != nullptr;
            uSlaves += bDevice ? 1 : 0;
            EXPECT_EQ(st.pstChipMap[row.pstKindPart->eMapPos].ulSize != 0, bDevice) << "board " << id << ": " << row.pszName;
            if (st.ulSupportMask & row.ulKind) {
                EXPECT_TRUE(HasRecord(st.pstChipMap[row.pstKindPart->eMapPos])) << "board " << id << ": " << row.pszName;
            }
        }
    }
    EXPECT_GT(uSlaves, 0u);
}
