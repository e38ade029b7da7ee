#pragma once
// The MTD character device requests the flash code issues, with the request
// numbers the drivers answer to, and the records they take.
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <cstdint>

constexpr uint32_t FLASH_MEMGETINFO = 0x80204D01;      // struct mtd_info_user
constexpr uint32_t FLASH_MEMERASE = 0x40084D02;        // struct erase_info_user
constexpr uint32_t FLASH_MEMUNLOCK = 0x40084D06;       // struct erase_info_user
constexpr uint32_t FLASH_MEMGETBADBLOCK = 0x40084D0B;  // 64-bit offset
constexpr uint32_t FLASH_MEMSETBADBLOCK = 0x40084D0C;  // 64-bit offset

constexpr uint8_t FLASH_MTD_TYPE_NAND = 4;  // mtd_info_user.type of NAND flash

static_assert(FLASH_MEMGETINFO == MEMGETINFO);
static_assert(FLASH_MEMERASE == MEMERASE);
static_assert(FLASH_MEMUNLOCK == MEMUNLOCK);
static_assert(FLASH_MEMGETBADBLOCK == MEMGETBADBLOCK);
static_assert(FLASH_MEMSETBADBLOCK == MEMSETBADBLOCK);
static_assert(FLASH_MTD_TYPE_NAND == MTD_NANDFLASH);
static_assert(sizeof(mtd_info_user) == 32);
static_assert(sizeof(erase_info_user) == 8);
