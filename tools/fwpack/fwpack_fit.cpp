// fwpack verify --board: whether each member that the board writes fits its
// partition in the board's flash map.
#include <cstdio>
#include <string>
#include <vector>

#include "board/kind_parts.h"
#include "fwpack.h"
#include "board/kinds.h"

std::vector<std::string> FWPACK_MapFitProblems(const UPDATE_FILE_TABLE_S& stTable, const FLASH_LAYOUT_S& stLayout) {
    std::vector<std::string> problems;
    const FLASH_CHIP_PART_S* pstMap = stLayout.pstChipMap;
    if (!pstMap) return problems;
    for (const FLASH_KIND_PART_S& stKindPart : g_astKindParts) {
        const FLASH_PART_S& stPart = stLayout.*stKindPart.pstPart;
        // The configuration partition is only erased: no image goes there.
        if (!stPart.pszDev || stKindPart.usKind == UPDATE_TYPE_CONFIG || stPart.ulSlot >= stTable.astFile.size()) {
            continue;
        }
        const UPDATE_FILE_S& stFile = stTable.Slot(stPart.ulSlot);
        const FLASH_CHIP_PART_S& stRec = pstMap[stKindPart.eMapPos];
        if (stFile.FileLength == 0 || stRec.ulSize == 0) continue;
        const bool bFits = stLayout.ulFlashType == FLASH_TYPE_NOR
                               ? uint64_t{stFile.FlashOffset} >= stRec.ulOffset &&
                                     uint64_t{stFile.FlashOffset} + stFile.FileLength <=
                                         uint64_t{stRec.ulOffset} + stRec.ulSize
                               : stFile.FileLength <= stRec.ulSize;
        if (bFits) continue;
        const UPDATE_KIND_S* pstKind = UPDATE_FindKind(stKindPart.usKind);
        char szText[256];
        std::snprintf(szText, sizeof(szText),
                      "the %s image (slot %u, %lu bytes at flash offset 0x%lx) does not fit %s, \"%.*s\" of the flash "
                      "map: %lu bytes at 0x%lx",
                      pstKind ? pstKind->pszName : "?", static_cast<unsigned>(stPart.ulSlot),
                      static_cast<unsigned long>(stFile.FileLength), static_cast<unsigned long>(stFile.FlashOffset),
                      stPart.pszDev, static_cast<int>(FLASH_PART_NAME_LEN), stRec.szPartName,
                      static_cast<unsigned long>(stRec.ulSize), static_cast<unsigned long>(stRec.ulOffset));
        problems.push_back(szText);
    }
    return problems;
}
