#pragma once
// Board flash layouts: which image kinds a board accepts, how its flash is
// written, and the package slot and device node of each partition. Pure
// data; what the running system says about its flash is in flash/probes.h.
#include <cstdint>

constexpr uint32_t FLASH_TYPE_NOR = 1;
constexpr uint32_t FLASH_TYPE_NAND = 2;

struct FLASH_PART_S {
    uint32_t ulSlot;      // index of the partition's descriptor in the package
    const char* pszDev;   // device node; null: the board has no such partition
};

constexpr unsigned FLASH_PART_NAME_LEN = 16;
constexpr unsigned FLASH_CHIP_PART_NUM = 18;

struct FLASH_CHIP_PART_S {
    char szPartName[FLASH_PART_NAME_LEN];
    uint32_t ulOffset;
    uint32_t ulSize;
    uint32_t ulBlockSize;
    uint32_t ulAttr;
};

// Positions of the records in a flash partition map.
enum FLASH_CHIP_POS_E : unsigned {
    FLASH_POS_CHIP = 0,
    FLASH_POS_UBOOT = 1,
    FLASH_POS_ENV = 2,
    FLASH_POS_CONFIG = 3,
    FLASH_POS_KERNEL = 4,
    FLASH_POS_PROGRAM = 5,
    FLASH_POS_ACTIVEX = 6,
    FLASH_POS_BACKENV = 7,
    FLASH_POS_CUSTOM = 8,
    FLASH_POS_UBOOT_SLAVE = 9,
    FLASH_POS_KERNEL_SLAVE = 10,
    FLASH_POS_PROGRAM_SLAVE = 11,
    FLASH_POS_LOGO_ZH = 12,
    FLASH_POS_LOGO_EN = 13,
    FLASH_POS_LOGO_NON = 14,
    FLASH_POS_ENV2 = 15,
    FLASH_POS_TVCONFIG = 16,
    FLASH_POS_ERASECNT = 17,
};

struct FLASH_LAYOUT_S {
    uint32_t ulAttr;
    uint32_t ulFlashType;
    uint32_t ulSupportMask;
    FLASH_PART_S stPartTable;
    FLASH_PART_S stUboot;
    FLASH_PART_S stEnv;
    FLASH_PART_S stConfig;
    FLASH_PART_S stKernel;
    FLASH_PART_S stProgram;
    FLASH_PART_S stActivex;
    FLASH_PART_S stBackEnv;
    FLASH_PART_S stLogoEn;
    FLASH_PART_S stLogoNon;
    FLASH_PART_S stSlaveUboot;
    FLASH_PART_S stSlaveKernel;
    FLASH_PART_S stSlaveProgram;
    FLASH_PART_S stTvConfig;
    const FLASH_CHIP_PART_S* pstChipMap;  // set once at start-up
};

struct FLASH_LAYOUT_INDEX_S {
    uint32_t ulBoardId;
    FLASH_LAYOUT_S* pstLayout;
};

struct FLASH_CHIP_MAP_INDEX_S {
    uint32_t ulBoardId;
    const FLASH_CHIP_PART_S* pstMap;
};

constexpr unsigned FLASH_BOARD_NUM = 9;

// The package slot of the update tool's own image and of the customization
// archive, relative to the web plug-in's slot.
constexpr uint32_t UPDATE_TOOL_SLOT_OFFSET = 3;
constexpr uint32_t UPDATE_OEM_SLOT_OFFSET = 5;

extern FLASH_LAYOUT_S* g_pstFlashLayout;

const FLASH_LAYOUT_INDEX_S* UPDATE_FindLayout(uint32_t ulBoardId);
const FLASH_CHIP_MAP_INDEX_S* UPDATE_FindChipMap(uint32_t ulBoardId);

// Chooses the layout of the board id given at build time.
int UPDATE_SelectLayout(FLASH_LAYOUT_S** ppstOut);
// The same for any board id (the package tool builds packages for every board).
int UPDATE_SelectLayoutById(uint32_t ulBoardId, FLASH_LAYOUT_S** ppstOut);

inline uint32_t UPDATE_ToolSlot(const FLASH_LAYOUT_S& stLayout) {
    return stLayout.stActivex.ulSlot + UPDATE_TOOL_SLOT_OFFSET;
}
inline uint32_t UPDATE_OemSlot(const FLASH_LAYOUT_S& stLayout) {
    return stLayout.stActivex.ulSlot + UPDATE_OEM_SLOT_OFFSET;
}
