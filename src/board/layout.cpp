#include "board/layout.h"

#include "build_config.h"

namespace {

constexpr FLASH_PART_S kNone = {0, nullptr};

// Layout rows by board id; writable because start-up links the chip map in.
FLASH_LAYOUT_S g_astLayout[FLASH_BOARD_NUM] = {
    // id 0
    {1, FLASH_TYPE_NAND, 0xFF, kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},
     {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, kNone, kNone,
     kNone, kNone, kNone, kNone, nullptr},
    // id 1
    {1, FLASH_TYPE_NAND, 0x1F, kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},
     {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, kNone, {9, "/dev/mtd6"}, kNone, kNone,
     kNone, kNone, kNone, kNone, nullptr},
    // id 2
    {1, FLASH_TYPE_NAND, 0x1F, kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},
     {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, kNone, kNone,
     kNone, kNone, kNone, kNone, nullptr},
    // id 3
    {0, FLASH_TYPE_NOR, 0x7FF, kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},
     {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, {5, "/dev/mtd6"}, {9, "/dev/mtd8"}, {1, "/dev/mtd2"},
     {7, "/dev/mtd2"}, {11, "/dev/mtd9"}, {12, "/dev/mtd10"}, {13, "/dev/mtd11"}, kNone, nullptr},
    // id 4
    {1, FLASH_TYPE_NOR, 0xFF, kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},
     {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, {5, "/dev/mtd7"}, {9, "/dev/mtd8"}, {1, "/dev/mtd2"},
     {7, "/dev/mtd2"}, kNone, kNone, kNone, kNone, nullptr},
    // id 5
    {1, FLASH_TYPE_NOR, 0x107F, {0, "/dev/parttable"}, {1, "/dev/sda1"}, {10, "/dev/bootlogo_zh"},
     {2, "/dev/sda7"}, {3, "/dev/sda3"}, {4, "/dev/sda8"}, {5, "/dev/sda6"}, kNone,
     {6, "/dev/bootlogo_en"}, {7, "/dev/bootlogo_non"}, kNone, {14, "/dev/sda5"}, kNone, kNone,
     nullptr},
    // id 6
    {1, FLASH_TYPE_NAND, 0x8FF, kNone, {0, "/dev/mtd1"}, kNone, {2, "/dev/mtd3"},
     {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, kNone, kNone,
     kNone, kNone, kNone, {14, "/dev/mtd9"}, nullptr},
    // id 7
    {1, FLASH_TYPE_NAND, 0x7FF, kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},
     {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, {5, "/dev/mtd6"}, {9, "/dev/mtd8"}, {1, "/dev/mtd2"},
     {7, "/dev/mtd2"}, {11, "/dev/mtd9"}, {12, "/dev/mtd10"}, {13, "/dev/mtd11"}, kNone, nullptr},
    // id 8
    {1, FLASH_TYPE_NAND, 0xFF, kNone, {0, "/dev/mtd1"}, {1, "/dev/mtd2"}, {2, "/dev/mtd3"},
     {3, "/dev/mtd4"}, {4, "/dev/mtd5"}, {5, "/dev/mtd6"}, {9, "/dev/mtd7"}, kNone, kNone,
     kNone, kNone, kNone, kNone, nullptr},
};

constexpr FLASH_CHIP_PART_S kAbsent = {"", 0, 0, 0, 0};

// Flash partition maps. Positions: 0 chip, 1 uboot, 2 env, 3 config, 4 kernel,
// 5 program, 6 ActiveX, 7 backenv, 8 custom, 9-11 slave uboot/kernel/program,
// 12-14 boot logos zh/en/non, 15 second env, 16 tvconfig, 17 erasecnt.
constexpr FLASH_CHIP_PART_S g_astChipMap0[FLASH_CHIP_PART_NUM] = {
    {"chip", 0x0, 0x8000000, 0x20000, 1},
    {"uboot", 0x0, 0xC0000, 0x20000, 1},
    {"env", 0xC0000, 0x80000, 0x20000, 1},
    {"config", 0x200000, 0x800000, 0x20000, 1},
    {"kernel", 0xA00000, 0x800000, 0x20000, 1},
    {"program", 0x1200000, 0x6880000, 0x20000, 1},
    {"ActiveX", 0x7B00000, 0x500000, 0x20000, 1},
    {"backenv", 0x7AA0000, 0x20000, 0x20000, 1},
    {"custom", 0x7AC0000, 0x40000, 0x20000, 1},
    kAbsent, kAbsent, kAbsent,
    {"bootlogo_zh.gz", 0x1C0000, 0x40000, 0x20000, 0},
    {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0},
    {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0},
    kAbsent, kAbsent,
    {"erasecnt", 0x7A80000, 0x20000, 0x20000, 1},
};

constexpr FLASH_CHIP_PART_S g_astChipMap1[FLASH_CHIP_PART_NUM] = {
    {"chip", 0x0, 0x8000000, 0x20000, 1},
    {"uboot", 0x0, 0x100000, 0x20000, 1},
    {"env", 0x100000, 0x80000, 0x20000, 1},
    {"config", 0x240000, 0x7C0000, 0x20000, 1},
    {"kernel", 0xA00000, 0x600000, 0x20000, 1},
    {"program", 0x1000000, 0x6A00000, 0x20000, 1},
    {"ActiveX", 0x7A80000, 0x580000, 0x20000, 1},
    {"backenv", 0x7A20000, 0x20000, 0x20000, 1},
    {"custom", 0x7A40000, 0x40000, 0x20000, 1},
    kAbsent, kAbsent, kAbsent,
    {"bootlogo_zh.gz", 0x200000, 0x40000, 0x20000, 0},
    {"bootlogo_en.gz", 0x1C0000, 0x40000, 0x20000, 0},
    {"bootlogo_non.gz", 0x180000, 0x40000, 0x20000, 0},
    kAbsent, kAbsent,
    {"erasecnt", 0x7A00000, 0x20000, 0x20000, 1},
};

// The three logos lie inside "env".
constexpr FLASH_CHIP_PART_S g_astChipMap2[FLASH_CHIP_PART_NUM] = {
    {"chip", 0x0, 0x1000000, 0x10000, 1},
    {"uboot", 0x0, 0x40000, 0x10000, 1},
    {"env", 0x40000, 0x10000, 0x10000, 1},
    {"config", 0x50000, 0x100000, 0x10000, 1},
    {"kernel", 0x150000, 0x300000, 0x10000, 1},
    {"program", 0x450000, 0xA00000, 0x10000, 1},
    {"ActiveX", 0xE50000, 0x180000, 0x10000, 1},
    {"backenv", 0xFD0000, 0x10000, 0x10000, 1},
    {"custom", 0xFE0000, 0x20000, 0x10000, 1},
    kAbsent, kAbsent, kAbsent,
    {"bootlogo_zh.gz", 0x41000, 0x5000, 0x10000, 0},
    {"bootlogo_en.gz", 0x46000, 0x5000, 0x10000, 0},
    {"bootlogo_non.gz", 0x4B000, 0x5000, 0x10000, 0},
    kAbsent, kAbsent, kAbsent,
};

constexpr FLASH_CHIP_PART_S g_astChipMap3[FLASH_CHIP_PART_NUM] = {
    {"chip", 0x0, 0x2000000, 0x10000, 1},
    {"uboot", 0x0, 0x40000, 0x10000, 1},
    {"env", 0x40000, 0x20000, 0x10000, 1},
    {"config", 0xC0000, 0x140000, 0x10000, 1},
    {"kernel", 0x200000, 0x300000, 0x10000, 1},
    {"program", 0x500000, 0x1000000, 0x10000, 1},
    {"ActiveX", 0x1500000, 0x180000, 0x10000, 1},
    {"backenv", 0x1680000, 0x20000, 0x10000, 1},
    {"custom", 0x16A0000, 0x40000, 0x10000, 1},
    {"uboot_slave", 0x16E0000, 0x20000, 0x10000, 1},
    {"kernel_slave", 0x1700000, 0x300000, 0x10000, 1},
    {"program_slave", 0x1A00000, 0x600000, 0x10000, 1},
    {"bootlogo_zh.gz", 0x60000, 0x20000, 0x10000, 0},
    {"bootlogo_en.gz", 0x80000, 0x20000, 0x10000, 0},
    {"bootlogo_non.gz", 0xA0000, 0x20000, 0x10000, 0},
    kAbsent, kAbsent, kAbsent,
};

constexpr FLASH_CHIP_PART_S g_astChipMap4[FLASH_CHIP_PART_NUM] = {
    {"chip", 0x0, 0x800000, 0x10000, 1},
    {"uboot", 0x0, 0x40000, 0x10000, 1},
    {"env", 0x40000, 0x10000, 0x10000, 1},
    {"config", 0x80000, 0x80000, 0x10000, 1},
    {"kernel", 0x100000, 0x200000, 0x10000, 1},
    {"program", 0x300000, 0x500000, 0x10000, 1},
    kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent,
    {"bootlogo_zh.gz", 0x50000, 0x10000, 0x10000, 0},
    {"bootlogo_en.gz", 0x60000, 0x10000, 0x10000, 0},
    {"bootlogo_non.gz", 0x70000, 0x10000, 0x10000, 0},
    kAbsent, kAbsent, kAbsent,
};

// Block device: its size is not fixed (record 0 reads 0).
constexpr FLASH_CHIP_PART_S g_astChipMap5[FLASH_CHIP_PART_NUM] = {
    {"ssd_or_emmc", 0x0, 0x0, 0x20000, 1},
    {"boot", 0x0, 0x100000, 0x20000, 1},
    {"env", 0x100000, 0x100000, 0x20000, 1},
    {"cfg", 0x500000, 0x1000000, 0x20000, 1},
    {"kernel", 0x1500000, 0x1000000, 0x20000, 1},
    {"program", 0x2500000, 0x8000000, 0x20000, 1},
    {"ActiveX", 0xA500000, 0x1000000, 0x20000, 1},
    {"backenv", 0xB500000, 0x100000, 0x20000, 1},
    {"custom", 0xB600000, 0xD00000, 0x20000, 1},
    kAbsent,
    {"kernel_slave", 0xC300000, 0x8000000, 0x20000, 1},
    kAbsent,
    {"bootlogo_zh.gz", 0x200000, 0x100000, 0x20000, 0},
    {"bootlogo_en.gz", 0x300000, 0x100000, 0x20000, 0},
    {"bootlogo_non.gz", 0x400000, 0x100000, 0x20000, 0},
    kAbsent, kAbsent, kAbsent,
};

constexpr FLASH_CHIP_PART_S g_astChipMap6[FLASH_CHIP_PART_NUM] = {
    {"chip", 0x1C0000, 0x7E40000, 0x20000, 1},
    {"uboot", 0x0, 0xC0000, 0x20000, 1},
    {"fenv", 0xC0000, 0x40000, 0x20000, 1},
    {"config", 0x200000, 0x800000, 0x20000, 1},
    {"kernel", 0xA00000, 0x800000, 0x20000, 1},
    {"program", 0x1200000, 0x6400000, 0x20000, 1},
    {"ActiveX", 0x7A80000, 0x580000, 0x20000, 1},
    {"backenv", 0x7A20000, 0x20000, 0x20000, 1},
    {"custom", 0x7A40000, 0x40000, 0x20000, 1},
    kAbsent, kAbsent, kAbsent,
    {"bootlogo_zh.gz", 0x100000, 0x40000, 0x20000, 0},
    {"bootlogo_en.gz", 0x140000, 0x40000, 0x20000, 0},
    {"bootlogo_non.gz", 0x180000, 0x40000, 0x20000, 0},
    {"env", 0x1C0000, 0x40000, 0x20000, 1},
    {"tvconfig", 0x7600000, 0x400000, 0x20000, 1},
    {"erasecnt", 0x7A00000, 0x20000, 0x20000, 1},
};

constexpr FLASH_CHIP_PART_S g_astChipMap7[FLASH_CHIP_PART_NUM] = {
    {"chip", 0x0, 0x8000000, 0x20000, 1},
    {"uboot", 0x0, 0xC0000, 0x20000, 1},
    {"env", 0xC0000, 0x80000, 0x20000, 1},
    {"config", 0x200000, 0x800000, 0x20000, 1},
    {"kernel", 0xA00000, 0x800000, 0x20000, 1},
    {"program", 0x1200000, 0x5A00000, 0x20000, 1},
    {"ActiveX", 0x6C00000, 0x500000, 0x20000, 1},
    {"backenv", 0x7120000, 0x20000, 0x20000, 1},
    {"custom", 0x7140000, 0x300000, 0x20000, 1},
    {"uboot_slave", 0x7440000, 0x80000, 0x20000, 1},
    {"kernel_slave", 0x74C0000, 0x300000, 0x20000, 1},
    {"program_slave", 0x77C0000, 0x840000, 0x20000, 1},
    {"bootlogo_zh.gz", 0x1C0000, 0x40000, 0x20000, 0},
    {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0},
    {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0},
    kAbsent, kAbsent,
    {"erasecnt", 0x7100000, 0x20000, 0x20000, 1},
};

constexpr FLASH_CHIP_PART_S g_astChipMap8[FLASH_CHIP_PART_NUM] = {
    {"chip", 0x0, 0x8000000, 0x20000, 1},
    {"uboot", 0x0, 0xC0000, 0x20000, 1},
    {"fenv", 0xC0000, 0x80000, 0x20000, 1},
    {"config", 0x280000, 0x780000, 0x20000, 1},
    {"kernel", 0xA00000, 0x800000, 0x20000, 1},
    {"program", 0x1200000, 0x6880000, 0x20000, 1},
    {"ActiveX", 0x7B00000, 0x500000, 0x20000, 1},
    {"backenv", 0x7AA0000, 0x20000, 0x20000, 1},
    {"custom", 0x7AC0000, 0x40000, 0x20000, 1},
    kAbsent, kAbsent, kAbsent,
    {"bootlogo_zh.gz", 0x1C0000, 0x40000, 0x20000, 0},
    {"bootlogo_en.gz", 0x180000, 0x40000, 0x20000, 0},
    {"bootlogo_non.gz", 0x140000, 0x40000, 0x20000, 0},
    {"env", 0x200000, 0x80000, 0x20000, 1},
    kAbsent,
    {"erasecnt", 0x7A80000, 0x20000, 0x20000, 1},
};

const FLASH_LAYOUT_INDEX_S g_astLayoutIndex[FLASH_BOARD_NUM] = {
    {0, &g_astLayout[0]}, {1, &g_astLayout[1]}, {2, &g_astLayout[2]},
    {3, &g_astLayout[3]}, {4, &g_astLayout[4]}, {5, &g_astLayout[5]},
    {6, &g_astLayout[6]}, {7, &g_astLayout[7]}, {8, &g_astLayout[8]},
};

const FLASH_CHIP_MAP_INDEX_S g_astChipMapIndex[FLASH_BOARD_NUM] = {
    {0, g_astChipMap0}, {1, g_astChipMap1}, {2, g_astChipMap2},
    {3, g_astChipMap3}, {4, g_astChipMap4}, {5, g_astChipMap5},
    {6, g_astChipMap6}, {7, g_astChipMap7}, {8, g_astChipMap8},
};

}  // namespace

FLASH_LAYOUT_S* g_pstFlashLayout = nullptr;

const FLASH_LAYOUT_INDEX_S* UPDATE_FindLayout(uint32_t ulBoardId) {
    for (const auto& row : g_astLayoutIndex) {
        if (row.ulBoardId == ulBoardId) return &row;
    }
    return nullptr;
}

const FLASH_CHIP_MAP_INDEX_S* UPDATE_FindChipMap(uint32_t ulBoardId) {
    for (const auto& row : g_astChipMapIndex) {
        if (row.ulBoardId == ulBoardId) return &row;
    }
    return nullptr;
}

int UPDATE_SelectLayoutById(uint32_t ulBoardId, FLASH_LAYOUT_S** ppstOut) {
    const FLASH_LAYOUT_INDEX_S* pstLayout = UPDATE_FindLayout(ulBoardId);
    if (!pstLayout) return -1;
    const FLASH_CHIP_MAP_INDEX_S* pstMap = UPDATE_FindChipMap(ulBoardId);
    if (!pstMap) return -1;
    pstLayout->pstLayout->pstChipMap = pstMap->pstMap;
    *ppstOut = pstLayout->pstLayout;
    return 0;
}

int UPDATE_SelectLayout(FLASH_LAYOUT_S** ppstOut) {
    return UPDATE_SelectLayoutById(UPDATE_BUILD_BOARD_ID, ppstOut);
}
