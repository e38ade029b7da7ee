#pragma once
// The boot loader's environment: two copies, the environment on /dev/mtd2 and
// its backup on /dev/mtd7, each an area whose bytes 0..3 hold the CRC-32 of
// the rest of the area (little-endian). Depending on the image generation the
// area is 512 KiB or 128 KiB; after an update that changes the generation, or
// onto a device whose boot loader predates the smaller area, the CRCs are
// recomputed over the new size and the data is written back unchanged. Other
// boards' boot loaders keep other sizes (64 KiB on the boards whose
// environment partitions are that small): a copy is taken for valid over any
// multiple of UPDATE_ENV_SIZE_STEP up to its partition whose CRC matches.
//
// On NAND a copy lies where the boot loader's NAND environment puts it: from
// the partition's first good block on, over its good blocks only; bad blocks
// are skipped when it is read, erased and written.
//
// Results in bootenv/: an operation returns 0 on success and a negative
// value on a failure (-1, or the failing flash call's negative result). A
// positive result is a named outcome that is no failure and wrote nothing:
// UPDATE_ENV_EDIT_SAME (the area says so already) and UPDATE_ENV_SET_NO_ENV
// (there is no valid environment at all: a board booting with the boot
// loader's built-in one). So changing a variable in both copies
// (bootenv/env_var.h) answers 0 done, UPDATE_ENV_SET_NO_ENV, or negative when
// a valid environment did not take the change (a caller that must have it,
// the interrupted-update flag, refuses to write flash then). A lookup of a
// variable answers UPDATE_ENV_VAR_E; the refresh's decisions
// (UPDATE_IsNewEnvImage, UPDATE_DecideEnvUpdate, UPDATE_NeedUpdateEnv)
// answer 1 yes and 0 no; reads and writes of a copy count bytes (-1 a
// failure).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "mtd/mtd_device.h"

constexpr const char* UPDATE_ENV_DEV = "/dev/mtd2";
constexpr const char* UPDATE_BAKENV_DEV = "/dev/mtd7";

constexpr uint32_t UPDATE_ENV_SIZE_OLD = 0x80000;  // images below 22 P15
constexpr uint32_t UPDATE_ENV_SIZE_NEW = 0x20000;  // images from 22 P15 on
constexpr uint32_t UPDATE_ENV_BUF_SIZE = 0x80000;  // buffers hold the larger area
constexpr uint32_t UPDATE_ENV_CRC_LEN = 4;
// The sizes tried besides the two above: every multiple of this, up to the
// copy's partition (at most UPDATE_ENV_BUF_SIZE).
constexpr uint32_t UPDATE_ENV_SIZE_STEP = 0x1000;

constexpr unsigned UPDATE_ENV_VERSION_LEN = 128;

// The gate hands over the device's inner version and the image's public
// version of the current run; each is copied, cut to 128 characters. A null
// pointer keeps an empty string.
void UPDATE_KeepEnvVersions(const char* pszLocalInnerVersion, const char* pszImagePubVersion);

// CRC-32/ISO-HDLC (reflected 0xEDB88320, initial and final complement) that
// continues ulCrc over the bytes; a CRC starts at 0.
uint32_t UPDATE_EnvCrc32(uint32_t ulCrc, const uint8_t* pucBuf, uint32_t ulLen);

// 1 when the image is of the new generation: characters 3..4 of its public
// version above "22", or equal to "22" with characters 6..7 at or above "15".
int UPDATE_IsNewEnvImage(const char* pszImagePubVersion);
// The environment size that goes with the image's generation.
uint32_t UPDATE_EnvSize(const char* pszImagePubVersion);

// The decision on given values (device inner version, board type, image
// public version, boot loader revision): 1 when the CRCs must be rewritten,
// else 0. Logs why it answers 1.
int UPDATE_DecideEnvUpdate(const char* pszInnerVersion, const char* pszBoardType,
                           const char* pszImagePubVersion, const char* pszUbootRev);

// The decision for this device and the kept versions: reads the boot loader
// revision and the board type ("Unknown" when unreadable).
int UPDATE_NeedUpdateEnv();

// One copy of the environment on its flash device.
class UPDATE_EnvFlash {
public:
    virtual ~UPDATE_EnvFlash() = default;
    // lseek to offset 0: 0, or the failing result.
    virtual int SeekStart() = 0;
    // Reads up to ulLen bytes at the current position: bytes read, or -1.
    virtual int Read(uint8_t* pucBuf, uint32_t ulLen) = 0;
    // MEMERASE of the range: 0, or the failing result.
    virtual int Erase(const FLASH_ERASE_INFO_S& stRange) = 0;
    // Writes ulLen bytes at the current position: bytes written, or -1.
    virtual int Write(const uint8_t* pucBuf, uint32_t ulLen) = 0;
};

// Reads until ulLen bytes are in or the device has no more: the count
// read, or -1.
int64_t UPDATE_EnvReadFull(UPDATE_EnvFlash& stFlash, uint8_t* pucBuf, uint32_t ulLen);
// Writes all ulLen bytes at the current position: 0, the negative result of
// the failing write, or -1 when the device took fewer bytes.
int UPDATE_EnvWriteFull(UPDATE_EnvFlash& stFlash, const uint8_t* pucBuf, uint32_t ulLen);
// Reads the first ulLen bytes back and compares them with pucExpected.
bool UPDATE_EnvVerifyCopy(UPDATE_EnvFlash& stFlash, const uint8_t* pucExpected, uint32_t ulLen);
// The step of a copy's rewrite that failed, kDone when none did.
enum class UPDATE_EnvRewriteStep { kDone, kErase, kSeek, kWrite, kVerify };
struct UPDATE_ENV_REWRITE_S {
    UPDATE_EnvRewriteStep eStep;
    int iRet;  // the failing step's result: 0 when done, -1 when the read-back differs
};
// Erases the first ulSize bytes of a copy, writes pucArea there and reads it
// back, stopping at the first step that fails. Logs nothing: each caller
// names the failure in its own words.
UPDATE_ENV_REWRITE_S UPDATE_EnvRewriteCopy(UPDATE_EnvFlash& stFlash, const uint8_t* pucArea, uint32_t ulSize);
// Stores the CRC of bytes 4 to ulSize - 1 into bytes 0..3 of the area.
void UPDATE_EnvStoreCrc(uint8_t* pucArea, uint32_t ulSize);

// The size over which an area's stored CRC is valid, of the ulLen bytes read
// of a copy: UPDATE_ENV_SIZE_NEW, then UPDATE_ENV_SIZE_OLD, then the multiples
// of UPDATE_ENV_SIZE_STEP from the smallest on (none past ulLen or
// UPDATE_ENV_BUF_SIZE); 0 when none.
uint32_t UPDATE_EnvValidSize(const uint8_t* pucArea, uint32_t ulLen);

// The same for a copy on its flash, read from its start (at most
// UPDATE_ENV_BUF_SIZE bytes); 0 when no size fits, or when it cannot be read.
uint32_t UPDATE_EnvValidSizeOnFlash(UPDATE_EnvFlash& stFlash);

// A copy over the good blocks of its partition, in order: byte n of the
// copy is byte n % BlockSize() of the (n / BlockSize())-th good block. An
// erase takes the whole blocks its range touches. Reads end after the last
// good block; a write past it fails. Bad blocks are those MEMGETBADBLOCK
// reports (none on NOR, whose driver has no such request); a device that is
// no MTD device is one block of its whole length.
class UPDATE_SkipBadEnvFlash final : public UPDATE_EnvFlash {
public:
    // On a device it owns, or on one its caller keeps for its lifetime.
    explicit UPDATE_SkipBadEnvFlash(std::unique_ptr<UPDATE_MtdDevice> pstDev);
    explicit UPDATE_SkipBadEnvFlash(UPDATE_MtdDevice& stDev);
    // False when the bad blocks could not be read or the medium has no blocks.
    bool valid() const { return m_bValid; }
    // Bytes of the good blocks.
    uint32_t Capacity() const { return m_ulGoodBlocks * m_ulBlockSize; }

    int SeekStart() override;
    int Read(uint8_t* pucBuf, uint32_t ulLen) override;
    int Erase(const FLASH_ERASE_INFO_S& stRange) override;
    int Write(const uint8_t* pucBuf, uint32_t ulLen) override;

private:
    // Finds the good blocks; valid() afterwards when it could.
    void ScanBlocks();
    // 1 when the block at the offset is bad, 0 when it is good, -1 when the
    // driver cannot say.
    int IsBad(uint32_t ulBlockOffset);
    // The partition offset of byte ulAt of the copy (ulAt below Capacity()).
    uint32_t PartOffset(uint32_t ulAt) const;

    std::unique_ptr<UPDATE_MtdDevice> m_pstOwned;
    UPDATE_MtdDevice* m_pstDev = nullptr;
    bool m_bMtd = false;
    uint32_t m_ulBlockSize = 0;
    uint32_t m_ulGoodBlocks = 0;
    std::unique_ptr<uint32_t[]> m_pulGood;  // the good blocks' offsets
    uint32_t m_ulPos = 0;
    bool m_bValid = false;
};

// An environment copy on an MTD character device, opened for reading only
// or for reading and synchronous writing, its bad blocks skipped; null when
// it cannot be opened or its bad blocks cannot be read.
std::unique_ptr<UPDATE_EnvFlash> UPDATE_OpenEnvFlash(const char* pszDev, bool bWrite);

// Rewrites the CRCs of both copies over ulSize bytes (at most
// UPDATE_ENV_BUF_SIZE). pucEnv and pucBakEnv are work buffers of at least
// ulSize bytes. Both copies are read first; then the environment is erased,
// written and read back, and only when it verifies is the backup erased,
// written and read back, so that at any moment one of the two copies holds
// either its old or its refreshed bytes. When one copy's CRC is valid (over
// either size) and the other's is not, the other is left as it is. Returns
// 0, or the failing step's non-zero result.
int UPDATE_RefreshEnvCopies(UPDATE_EnvFlash& stEnv, UPDATE_EnvFlash& stBakEnv, uint32_t ulSize,
                            uint8_t* pucEnv, uint8_t* pucBakEnv);

// The refresh on /dev/mtd2 and /dev/mtd7 with the size of the kept image
// version. 0 on success, otherwise -1 or the failing call's result.
int UPDATE_RefreshEnv();
