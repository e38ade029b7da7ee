#pragma once
// Where a board keeps each partition kind: the layout member that holds its
// descriptor slot and device, and its record in the board's flash map. The
// write plan, the debug mode and fwpack read it; the kinds themselves are
// described in board/kinds.h.
#include <cstdint>

#include "board/layout.h"
#include "board/kinds.h"

struct FLASH_KIND_PART_S {
    uint16_t usKind;
    FLASH_PART_S FLASH_LAYOUT_S::*pstPart;
    FLASH_CHIP_POS_E eMapPos;
};

inline constexpr FLASH_KIND_PART_S g_astKindParts[] = {
    {UPDATE_TYPE_UIMAGE, &FLASH_LAYOUT_S::stKernel, FLASH_POS_KERNEL},
    {UPDATE_TYPE_PROGRAM, &FLASH_LAYOUT_S::stProgram, FLASH_POS_PROGRAM},
    {UPDATE_TYPE_UBOOT, &FLASH_LAYOUT_S::stUboot, FLASH_POS_UBOOT},
    {UPDATE_TYPE_CONFIG, &FLASH_LAYOUT_S::stConfig, FLASH_POS_CONFIG},
    {UPDATE_TYPE_ACTIVEX, &FLASH_LAYOUT_S::stActivex, FLASH_POS_ACTIVEX},
    {UPDATE_TYPE_TVCONFIG, &FLASH_LAYOUT_S::stTvConfig, FLASH_POS_TVCONFIG},
    {UPDATE_TYPE_SLAVEUBOOT, &FLASH_LAYOUT_S::stSlaveUboot, FLASH_POS_UBOOT_SLAVE},
    {UPDATE_TYPE_SLAVEKERNEL, &FLASH_LAYOUT_S::stSlaveKernel, FLASH_POS_KERNEL_SLAVE},
    {UPDATE_TYPE_SLAVEPROGRAM, &FLASH_LAYOUT_S::stSlaveProgram, FLASH_POS_PROGRAM_SLAVE},
};

// The partition of one kind bit; null for a kind that has none.
constexpr const FLASH_KIND_PART_S* FLASH_FindKindPart(uint32_t ulKind) {
    for (const FLASH_KIND_PART_S& stPart : g_astKindParts) {
        if (stPart.usKind == ulKind) return &stPart;
    }
    return nullptr;
}

constexpr bool FLASH_HasKindPart(uint32_t ulKind) {
    for (const FLASH_KIND_PART_S& stPart : g_astKindParts) {
        if (stPart.usKind == ulKind) return true;
    }
    return false;
}

// Every kind kept in a partition, the debug mode's kinds among them, has its row.
constexpr bool FLASH_EveryPartitionKindHasItsPart() {
    for (const UPDATE_KIND_S& stKind : g_astKinds) {
        const bool bNeedsPart = stKind.eSlot == UPDATE_SLOT_PARTITION || stKind.pszDirectRemote != nullptr;
        if (bNeedsPart && !FLASH_HasKindPart(stKind.usKind)) return false;
    }
    return true;
}
static_assert(FLASH_EveryPartitionKindHasItsPart(), "a partition kind without its row in g_astKindParts");
