// The kind table (board/kinds.h) and the kind-to-partition table
// (board/kind_parts.h) against each other and against their readers: every
// kind one bit, every word one kind, every partition row one kind, and the
// words the relaunch writes read back by the parser.
#include "board/kinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "apply/write_plan.h"
#include "apply/tool_args.h"
#include "entry/para.h"
#include "board/kind_parts.h"
#include "board/layout.h"

namespace {

bool IsOneBit(uint32_t ul) { return ul != 0 && (ul & (ul - 1)) == 0; }

std::vector<const char*> CmdWords(const UPDATE_KIND_S& stKind) {
    std::vector<const char*> words;
    for (const char* psz : stKind.apszCmdWords) {
        if (psz) words.push_back(psz);
    }
    return words;
}

// A board whose layout accepts the kind; null when none does.
FLASH_LAYOUT_S* BoardTaking(uint32_t ulKind) {
    for (uint32_t id = 0; id < FLASH_BOARD_NUM; ++id) {
        FLASH_LAYOUT_S* pst = nullptr;
        if (UPDATE_SelectLayoutById(id, &pst) == 0 && (pst->ulSupportMask & ulKind)) return pst;
    }
    return nullptr;
}

uint16_t ParsedKinds(const std::string& word) {
    std::string prog = "update";
    std::string arg = word;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    UPDATE_PARA_S stPara{};
    char szExtra[UPDATE_EXTRA_ARGS_LEN] = {};
    EXPECT_EQ(UPDATE_ParseArgs(2, argv, &stPara, szExtra), 0) << word;
    return stPara.UpdateType;
}

class KindParser : public ::testing::Test {
protected:
    void TearDown() override { ASSERT_EQ(UPDATE_SelectLayout(&g_pstFlashLayout), 0); }
};

}  // namespace

TEST(Kinds, EveryBitHasExactlyOneRow) {
    uint32_t ulSeen = 0;
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        EXPECT_TRUE(IsOneBit(stKind.usKind)) << stKind.pszName;
        EXPECT_LT(stKind.usKind, 1u << UPDATE_TYPE_COUNT) << stKind.pszName;
        EXPECT_EQ(ulSeen & stKind.usKind, 0u) << stKind.pszName << " twice";
        ulSeen |= stKind.usKind;
        EXPECT_EQ(UPDATE_FindKind(stKind.usKind), &stKind);
    }
    EXPECT_EQ(ulSeen, (1u << UPDATE_TYPE_COUNT) - 1);
    EXPECT_EQ(UPDATE_FindKind(UPDATE_TYPE_ALL), nullptr);
    EXPECT_EQ(UPDATE_FindKind(0), nullptr);
}

TEST(Kinds, NamesWordsAndPassesAreUnique) {
    std::set<std::string> names, words, passes;
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        ASSERT_NE(stKind.pszName, nullptr);
        ASSERT_NE(stKind.pszPassName, nullptr) << stKind.pszName;
        EXPECT_TRUE(names.insert(stKind.pszName).second) << stKind.pszName;
        EXPECT_TRUE(passes.insert(stKind.pszPassName).second) << stKind.pszPassName;
        EXPECT_NE(std::string(stKind.pszPassName), UPDATE_ALL_PASS_NAME);
        for (const char* pszWord : CmdWords(stKind)) {
            EXPECT_TRUE(words.insert(pszWord).second) << pszWord << " names two kinds";
            EXPECT_NE(std::string(pszWord), UPDATE_ALL_WORD);
            EXPECT_NE(pszWord[0], '-') << pszWord << " would read as an option";
            EXPECT_EQ(UPDATE_FindKindByWord(pszWord), &stKind) << pszWord;
        }
    }
    EXPECT_EQ(UPDATE_FindKindByWord(UPDATE_ALL_WORD), nullptr);
    EXPECT_EQ(UPDATE_FindKindByWord("bogus"), nullptr);
}

TEST(Kinds, DebugModeKindsHaveOneRankEachAndAPartition) {
    std::set<unsigned> ranks;
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        const bool bOffered = stKind.pszDirectRemote != nullptr;
        EXPECT_EQ(bOffered, stKind.pszDirectLocal != nullptr) << stKind.pszName;
        EXPECT_EQ(bOffered, stKind.uDirectRank != 0) << stKind.pszName;
        if (!bOffered) continue;
        EXPECT_TRUE(ranks.insert(stKind.uDirectRank).second) << stKind.pszName << ": rank taken";
        EXPECT_EQ(std::string(stKind.pszDirectLocal), std::string("/tmp/") + stKind.pszDirectRemote);
        EXPECT_EQ(stKind.eSlot, UPDATE_SLOT_PARTITION) << stKind.pszName;
        EXPECT_NE(FLASH_FindKindPart(stKind.usKind), nullptr) << stKind.pszName;
    }
    EXPECT_FALSE(ranks.empty());
}

TEST(Kinds, PartitionRowsAreThePartitionKinds) {
    std::set<unsigned> positions;
    std::vector<FLASH_PART_S FLASH_LAYOUT_S::*> members;
    for (const FLASH_KIND_PART_S& stPart : g_astKindParts) {
        const UPDATE_KIND_S* pstKind = UPDATE_FindKind(stPart.usKind);
        ASSERT_NE(pstKind, nullptr) << stPart.usKind;
        EXPECT_EQ(pstKind->eSlot, UPDATE_SLOT_PARTITION) << pstKind->pszName;
        EXPECT_EQ(FLASH_FindKindPart(stPart.usKind), &stPart) << pstKind->pszName << " twice";
        EXPECT_TRUE(positions.insert(stPart.eMapPos).second) << pstKind->pszName;
        EXPECT_LT(static_cast<unsigned>(stPart.eMapPos), FLASH_CHIP_PART_NUM) << pstKind->pszName;
        EXPECT_EQ(std::count(members.begin(), members.end(), stPart.pstPart), 0) << pstKind->pszName;
        members.push_back(stPart.pstPart);
    }
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        EXPECT_EQ(stKind.eSlot == UPDATE_SLOT_PARTITION, FLASH_FindKindPart(stKind.usKind) != nullptr)
            << stKind.pszName;
    }
}

TEST(Kinds, PlanRowsWriteTheirKindsPartition) {
    uint32_t ulRowKinds = 0;
    for (const UPDATE_PLAN_ROW_DEF_S& stRow : g_astPlanRows) {
        if (!stRow.bPartition()) continue;
        const FLASH_KIND_PART_S* pstPart = FLASH_FindKindPart(stRow.ulKind);
        ASSERT_NE(pstPart, nullptr) << stRow.pszName;
        EXPECT_EQ(stRow.pstKindPart, pstPart) << stRow.pszName;
        EXPECT_NE(stRow.ulRunKinds & stRow.ulKind, 0u) << stRow.pszName;
        EXPECT_EQ(ulRowKinds & stRow.ulKind, 0u) << stRow.pszName << " twice";
        ulRowKinds |= stRow.ulKind;
    }
}

TEST_F(KindParser, EveryCommandWordAsksForItsKind) {
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        for (const char* pszWord : CmdWords(stKind)) {
            g_pstFlashLayout = BoardTaking(stKind.usKind);
            ASSERT_NE(g_pstFlashLayout, nullptr) << pszWord << ": no board accepts it";
            EXPECT_EQ(ParsedKinds(pszWord), stKind.usKind | UPDATE_TYPE_UPDATE) << pszWord;
        }
    }
}

TEST_F(KindParser, TheRelaunchWordOfAKindReadsBackAsThatKind) {
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        char szText[UPDATE_PATH_LEN] = {};
        UPDATE_EncodeType(stKind.usKind, 1, szText);
        const char* pszWord = UPDATE_KindCmdWord(stKind.usKind);
        if (CmdWords(stKind).empty()) {
            EXPECT_EQ(pszWord, nullptr) << stKind.pszName;
            EXPECT_STREQ(szText, "") << stKind.pszName;
            continue;
        }
        ASSERT_NE(pszWord, nullptr) << stKind.pszName << ": no command word to relaunch with";
        EXPECT_EQ(std::string(szText), std::string(pszWord) + " ");
        g_pstFlashLayout = BoardTaking(stKind.usKind);
        ASSERT_NE(g_pstFlashLayout, nullptr) << stKind.pszName;
        EXPECT_EQ(ParsedKinds(pszWord), stKind.usKind | UPDATE_TYPE_UPDATE) << stKind.pszName;
    }
}

TEST(Kinds, FullUpdateIsEveryKindOfTheFullSetTheBoardTakes) {
    struct Case {
        uint32_t ulKinds;
        uint32_t ulMask;
        bool bFull;
    };
    const Case cases[] = {
        {UPDATE_TYPE_ALL, 0xFF, true},
        {UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT | UPDATE_TYPE_UPDATE, 0xFF, true},
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX, 0xFF, false},  // no oem
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX, 0x7F, true},   // the board takes none
        {UPDATE_TYPE_UIMAGE | UPDATE_TYPE_PROGRAM, 0x1F, true},                           // nor an activex
        {UPDATE_TYPE_UBOOT, 0xFF, false},
        {0, 0x04, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UPDATE_IsFullUpdate(c.ulKinds, c.ulMask), c.bFull) << std::hex << c.ulKinds << " on " << c.ulMask;
    }
}
