#pragma once
// Write protection of the whole NOR flash chip.
#include "board/layout.h"

// On a NOR board, removes the write protection of the whole chip /dev/mtd0.
// Failures are logged, never returned; other boards are left alone.
void UPDATE_UnlockFlash();

// The same for the given layout (null: nothing to do) and chip device.
void FLASH_UnlockChip(const FLASH_LAYOUT_S* pstLayout, const char* pszChipDev);
