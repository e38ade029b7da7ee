#pragma once
// One MTD device: the character device requests the tool issues, with the
// request numbers the drivers answer to and the records they take, and a
// handle that issues them (open, facts, read, write, erase, bad blocks,
// unlock). The handle is an interface so that a test can put an in-memory
// chip behind the code that drives flash.
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/unique_fd.h"

constexpr uint32_t FLASH_MEMGETINFO = 0x80204D01;      // struct mtd_info_user
constexpr uint32_t FLASH_MEMERASE = 0x40084D02;        // FLASH_ERASE_INFO_S
constexpr uint32_t FLASH_MEMUNLOCK = 0x40084D06;       // FLASH_ERASE_INFO_S
constexpr uint32_t FLASH_MEMGETBADBLOCK = 0x40084D0B;  // 64-bit offset
constexpr uint32_t FLASH_MEMSETBADBLOCK = 0x40084D0C;  // 64-bit offset

constexpr uint8_t FLASH_MTD_TYPE_NAND = 4;  // mtd_info_user.type of NAND flash

// The range of MEMERASE and MEMUNLOCK; the kernel's struct erase_info_user.
struct FLASH_ERASE_INFO_S {
    uint32_t ulStart;   // byte offset of the first byte
    uint32_t ulLength;  // number of bytes
};

static_assert(FLASH_MEMGETINFO == MEMGETINFO);
static_assert(FLASH_MEMERASE == MEMERASE);
static_assert(FLASH_MEMUNLOCK == MEMUNLOCK);
static_assert(FLASH_MEMGETBADBLOCK == MEMGETBADBLOCK);
static_assert(FLASH_MEMSETBADBLOCK == MEMSETBADBLOCK);
static_assert(FLASH_MTD_TYPE_NAND == MTD_NANDFLASH);
static_assert(sizeof(mtd_info_user) == 32);
static_assert(sizeof(erase_info_user) == 8);
static_assert(sizeof(FLASH_ERASE_INFO_S) == sizeof(erase_info_user), "MTD erase request is two 32-bit words");
static_assert(offsetof(FLASH_ERASE_INFO_S, ulStart) == offsetof(erase_info_user, start));
static_assert(offsetof(FLASH_ERASE_INFO_S, ulLength) == offsetof(erase_info_user, length));

// What MEMGETINFO tells of a device.
struct UPDATE_MTD_INFO_S {
    uint32_t ulType;       // mtd_info_user.type (FLASH_MTD_TYPE_NAND, ...)
    uint32_t ulSize;       // bytes
    uint32_t ulEraseSize;  // bytes of an erase block
    uint32_t ulWriteSize;  // the write unit: a NAND page, 1 on NOR
};

// An open MTD device. Every call returns as the system call under it does:
// a count or 0 when it succeeds, -1 with errno set when it fails.
class UPDATE_MtdDevice {
public:
    virtual ~UPDATE_MtdDevice() = default;
    // MEMGETINFO; fails on a device that is no MTD device.
    virtual int Info(UPDATE_MTD_INFO_S* pstInfo) = 0;
    // The device's length as a file (where lseek to its end lands).
    virtual int64_t Length() = 0;
    // pread and pwrite: bytes done (fewer at the device's end).
    virtual int ReadAt(uint64_t ullOffset, uint8_t* pucBuf, uint32_t ulLen) = 0;
    virtual int WriteAt(uint64_t ullOffset, const uint8_t* pucBuf, uint32_t ulLen) = 0;
    // MEMERASE of whole blocks.
    virtual int EraseRange(uint32_t ulStart, uint32_t ulLength) = 0;
    // MEMGETBADBLOCK: 1 bad, 0 good (EOPNOTSUPP where the device has no bad blocks).
    virtual int BlockIsBad(uint64_t ullBlockOffset) = 0;
    // MEMSETBADBLOCK.
    virtual int MarkBlockBad(uint64_t ullBlockOffset) = 0;
    // MEMUNLOCK.
    virtual int UnlockRange(uint32_t ulStart, uint32_t ulLength) = 0;
};

// The device node itself, on the descriptor it owns. Its descriptor stays
// at hand for the applets, which stream through it with read(2) and write(2)
// as every flash program does.
class UPDATE_MtdCharDevice final : public UPDATE_MtdDevice {
public:
    explicit UPDATE_MtdCharDevice(int iFd) : m_fd(iFd) {}
    bool valid() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }

    int Info(UPDATE_MTD_INFO_S* pstInfo) override;
    int64_t Length() override;
    int ReadAt(uint64_t ullOffset, uint8_t* pucBuf, uint32_t ulLen) override;
    int WriteAt(uint64_t ullOffset, const uint8_t* pucBuf, uint32_t ulLen) override;
    int EraseRange(uint32_t ulStart, uint32_t ulLength) override;
    int BlockIsBad(uint64_t ullBlockOffset) override;
    int MarkBlockBad(uint64_t ullBlockOffset) override;
    int UnlockRange(uint32_t ulStart, uint32_t ulLength) override;

private:
    UniqueFd m_fd;
};

// Opens the device node with the open(2) flags (O_CLOEXEC is added); null,
// with errno set, when it cannot be opened. The run's platform opens it when
// it has an opener of its own (UPDATE_PLATFORM_S::pfnOpenMtd, a test's chip).
std::unique_ptr<UPDATE_MtdDevice> UPDATE_OpenMtdDevice(const char* pszDev, int iFlags);
// The device node itself, whatever the platform says.
std::unique_ptr<UPDATE_MtdDevice> UPDATE_OpenMtdNode(const char* pszDev, int iFlags);
