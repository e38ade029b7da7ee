#pragma once
// Helpers of the flash and write plan tests: the boards' layouts and the
// root file systems a board can run on.
#include <cstdint>

#include "board/layout.h"
#include "flash/writer.h"

namespace flashtest {

// The layout of a board, or null when there is no such board.
inline const FLASH_LAYOUT_S* Layout(uint32_t ulBoardId) {
    FLASH_LAYOUT_S* pstLayout = nullptr;
    return UPDATE_SelectLayoutById(ulBoardId, &pstLayout) == 0 ? pstLayout : nullptr;
}

constexpr FLASH_ROOT_FS_S kYaffs2 = {0, -1, -1};
constexpr FLASH_ROOT_FS_S kJffs2 = {-1, 0, -1};
constexpr FLASH_ROOT_FS_S kSquashfs = {-1, -1, 0};
constexpr FLASH_ROOT_FS_S kUbiEra = {-1, -1, -1};

}  // namespace flashtest
