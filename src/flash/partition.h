#pragma once
// What a flash partition is, as its MTD driver reports it, and the read-back
// of an image that nandwrite put into a NAND partition.
//
// Results follow the flash layer's convention (flash/writer.h): 0 success,
// negative a failure, the read-back's two failures told apart below.
#include <cstdint>

#include "mtd/mtd_device.h"

// The answer of a read-back or comparison: the device holds the image; it
// holds other bytes (the image byte that differs first in *pullAt); or it or
// the image cannot be read (or the device ends first).
constexpr int FLASH_READBACK_SAME = 0;
constexpr int FLASH_READBACK_UNREADABLE = -1;
constexpr int FLASH_READBACK_DIFFERS = -2;

// One device's facts: MEMGETINFO's type, size and erase block size, and on
// NAND the number of blocks that MEMGETBADBLOCK reports bad.
struct FLASH_DEV_FACTS_S {
    const char* pszDev;    // the device node these facts are of
    uint32_t bKnown;       // 1 when the device answered MEMGETINFO
    uint32_t ulType;       // mtd_info_user.type
    uint64_t ullSize;      // bytes
    uint32_t ulEraseSize;  // bytes
    uint32_t ulBadBlocks;  // NAND only; 0 elsewhere
    uint32_t bUbiAttached; // an MTD partition under an attached UBI device (its number in ulUbiNum)
    uint32_t ulUbiNum;
};

// Fills *pstFacts for the device (bKnown 0 when it cannot be opened or is no
// MTD device). pszDev must outlive the facts.
void FLASH_ReadDevFacts(const char* pszDev, FLASH_DEV_FACTS_S* pstFacts);
// Fills *pstFacts for a UBI volume device such as /dev/ubi0_0: bKnown 1 and
// the volume's size (data_bytes in sysfs) when the volume exists.
void FLASH_ReadVolumeFacts(const char* pszDev, FLASH_DEV_FACTS_S* pstFacts);

// Bytes an image may take in the device: the whole size, on NAND less the
// bad blocks (nandwrite skips them and writes on behind them).
uint64_t FLASH_UsableBytes(const FLASH_DEV_FACTS_S& stFacts);

// The same for a device named by path: what an image may take in it now, 0
// when it does not answer as a flash partition.
uint64_t FLASH_UsableBytesOf(const char* pszDev);

// The offset in a NAND partition of the block that holds byte ullImageAt of
// an image written from the partition's start with its bad blocks skipped;
// -1 when the device cannot say or the image ends before it.
int64_t FLASH_BlockOfImageByte(const char* pszDev, uint64_t ullImageAt);

// Marks the NAND block at the offset bad (MEMSETBADBLOCK): 0, or -1.
int FLASH_MarkBadBlock(const char* pszDev, uint64_t ullBlockOffset);

// Compares ulLength bytes of the image open on iImageFd, from ulFileOffset,
// with the device from its start, block by block of ulEraseSize bytes,
// skipping the blocks the device reports bad the way nandwrite skips them.
// FLASH_READBACK_SAME, FLASH_READBACK_DIFFERS (with the offset in the image
// of the first differing byte in *pullAt) or FLASH_READBACK_UNREADABLE.
int FLASH_CompareReadBack(int iImageFd, uint32_t ulFileOffset, uint32_t ulLength, UPDATE_MtdDevice& stDev,
                          uint32_t ulEraseSize, uint64_t* pullAt);

// Compares ulLength bytes of the image with the device from ullDevOffset, byte
// for byte, with the same answers.
int FLASH_CompareRange(int iImageFd, uint32_t ulFileOffset, uint32_t ulLength, UPDATE_MtdDevice& stDev,
                       uint64_t ullDevOffset, uint64_t* pullAt);

// The read-back of a written image by device path: a NAND partition from its
// start with bad blocks skipped (FLASH_CompareReadBack); a NOR device from
// ullDevOffset; any other device, such as a UBI volume, from ullDevOffset
// byte for byte. The same answers.
int FLASH_ReadBackImage(const char* pszDev, uint64_t ullDevOffset, const char* pszFile, uint32_t ulFileOffset,
                        uint32_t ulLength, uint64_t* pullAt);

// The same for a device and a file named by path, with the same answers.
int FLASH_ReadBackNand(const char* pszDev, const char* pszFile, uint32_t ulFileOffset, uint32_t ulLength,
                       uint64_t* pullAt);
