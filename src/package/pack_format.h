#pragma once
// The firmware package file: a 4096-byte header (version text, compatible
// board list, sub-image descriptor table) followed by the member data, which
// the payload CRC covers. All integers are 32-bit unsigned, little-endian.
//
// These records are the one definition of the format, shared by the update
// tool and the package tool.
//
// Results in package/: an operation returns 0 on success and -1 on a failure
// it has logged; a check that refuses a package returns its code of
// common/result_codes.h (the gate, the signature, the floor, the payload
// CRC, the placement). A yes/no question answers 1 yes and 0 no (the
// location checks, the version decoder); the version comparison answers 1, 0
// or -1 as package/ver_cmp.h says; a step with more outcomes than these names
// them in an enum (UPDATE_MEMBER_FAULT_E, UPDATE_FLOOR_FILE_E,
// PACK_SIGN_STATE_E). A reason that the caller completes travels in a fault
// record (common/fault.h).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/page_buffer.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the package records are read and written in host order, which must be little-endian"
#endif

constexpr uint32_t PACK_HEAD_SIZE = 4096;
constexpr uint32_t PACK_VERSION_INFO_LEN = 256;   // szVersionInfo
constexpr uint32_t PACK_COMPAT_LIST_LEN = 1792;   // szCompatList
constexpr uint32_t PACK_FILE_NUM_OFFSET = 2048;   // ulFileNum
constexpr uint32_t PACK_FILE_TABLE_OFFSET = 2052; // astFile
constexpr uint32_t PACK_FILE_NAME_LEN = 128;
constexpr uint32_t PACK_FILE_SIZE = 144;          // one descriptor
// Descriptors that fit inside the header; a fifteenth (slot 14) reaches into
// the payload, at 4068..4211.
constexpr uint32_t PACK_HEAD_FILE_NUM = (PACK_HEAD_SIZE - PACK_FILE_TABLE_OFFSET) / PACK_FILE_SIZE;
// Size of the one buffer through which the payload and members are streamed.
constexpr uint32_t PACK_IO_BUF_SIZE = 0x40000;
// Size of the file windows the payload CRC folds from. Kept small enough for
// a 32-bit address space: the package is never mapped whole.
constexpr uint32_t PACK_MAP_WINDOW_SIZE = 4u << 20;

// Fields of the version text, "$"-separated, with the characters each one
// counts with.
constexpr char PACK_FIELD_SEP = '$';
constexpr unsigned PACK_INNER_VERSION_LEN = 128;  // field 0
constexpr unsigned PACK_SECOND_FIELD_LEN = 32;    // field 1, carried only
constexpr unsigned PACK_PUB_VERSION_LEN = 128;    // field 2
constexpr unsigned PACK_CRC_SUM_LEN = 16;         // field 3, decimal payload CRC
// Compatible board list: "$"-separated names, each counting with its first
// 19 characters; at most the first 64 are consulted.
constexpr unsigned PACK_COMPAT_NAME_LEN = 19;
constexpr unsigned PACK_COMPAT_MAX_NAMES = 64;

// One sub-image descriptor, 144 bytes.
struct UPDATE_FILE_S {
    char FileName[PACK_FILE_NAME_LEN];  // member name, NUL-terminated; only logged
    uint32_t FileLength;                // 0: the member is absent
    uint32_t FileOffset;                // from the start of the package file
    uint32_t FlashOffset;               // offset in the whole-chip device (NOR boards)
    uint32_t ulReserved;
};
static_assert(sizeof(UPDATE_FILE_S) == PACK_FILE_SIZE);
static_assert(offsetof(UPDATE_FILE_S, FileName) == 0);
static_assert(offsetof(UPDATE_FILE_S, FileLength) == 128);
static_assert(offsetof(UPDATE_FILE_S, FileOffset) == 132);
static_assert(offsetof(UPDATE_FILE_S, FlashOffset) == 136);
static_assert(offsetof(UPDATE_FILE_S, ulReserved) == 140);

// The 4096-byte header as it lies in the file.
struct UPDATE_PACK_HEAD_S {
    char szVersionInfo[PACK_VERSION_INFO_LEN];  // ends at the first NUL or the block end
    char szCompatList[PACK_COMPAT_LIST_LEN];    // likewise
    uint32_t ulFileNum;
    UPDATE_FILE_S astFile[PACK_HEAD_FILE_NUM];
    // The first 28 bytes of a fifteenth descriptor when the package has one.
    uint8_t aucTail[PACK_HEAD_SIZE - PACK_FILE_TABLE_OFFSET - PACK_HEAD_FILE_NUM * PACK_FILE_SIZE];
};
static_assert(PACK_HEAD_FILE_NUM == 14);
static_assert(sizeof(UPDATE_PACK_HEAD_S) == PACK_HEAD_SIZE);
static_assert(offsetof(UPDATE_PACK_HEAD_S, szVersionInfo) == 0);
static_assert(offsetof(UPDATE_PACK_HEAD_S, szCompatList) == 256);
static_assert(offsetof(UPDATE_PACK_HEAD_S, ulFileNum) == PACK_FILE_NUM_OFFSET);
static_assert(offsetof(UPDATE_PACK_HEAD_S, astFile) == PACK_FILE_TABLE_OFFSET);
static_assert(offsetof(UPDATE_PACK_HEAD_S, aucTail) == 4068);

// Byte offset of descriptor ulSlot in the package file.
constexpr uint64_t UPDATE_FileDescOffset(uint32_t ulSlot) {
    return PACK_FILE_TABLE_OFFSET + uint64_t{ulSlot} * PACK_FILE_SIZE;
}

// The descriptor table of a package: the count word of its header and the
// descriptors that the file supplies, at most ulFileNum of them. Every slot
// at or beyond what was read - beyond the count, or beyond the end of the
// file - reads as an all-zero, absent member.
struct UPDATE_FILE_TABLE_S {
    uint32_t ulFileNum = 0;
    std::vector<UPDATE_FILE_S> astFile;

    const UPDATE_FILE_S& Slot(uint32_t ulSlot) const;
    bool HasSlot(uint32_t ulSlot) const { return ulSlot < ulFileNum; }
};

// What the package alone says about a present member: where it lies in the
// file and whether its name is text. Pure, for the update tool's write plan
// and for the package tool's verify command.
enum UPDATE_MEMBER_FAULT_E : uint32_t {
    UPDATE_MEMBER_OK = 0,
    UPDATE_MEMBER_PAST_END = 1,  // FileOffset + FileLength lies beyond the end of the file
    UPDATE_MEMBER_IN_HEAD = 2,   // it begins inside the header or the descriptor table
    UPDATE_MEMBER_OVERLAP = 3,   // it shares bytes with another present member
};
// The member [FileOffset, FileOffset + FileLength) against a file of
// ullFileSize bytes, in 64-bit arithmetic. An absent member (length 0) is OK.
UPDATE_MEMBER_FAULT_E UPDATE_CheckMember(const UPDATE_FILE_S& stFile, uint64_t ullFileSize);
// Where member data may begin: behind the 4096-byte header and behind the
// descriptors read from the file, whichever ends later. The header is not
// covered by the payload CRC, and a descriptor is no image.
uint64_t UPDATE_PayloadStart(const UPDATE_FILE_TABLE_S& stTable);
// The member at ulSlot against the file and the table: past the end, inside
// the header or the table, or overlapping another present member (its slot
// in *pulOtherSlot). Absent members are OK.
UPDATE_MEMBER_FAULT_E UPDATE_CheckMemberPlace(const UPDATE_FILE_TABLE_S& stTable, uint32_t ulSlot,
                                              uint64_t ullFileSize, uint32_t* pulOtherSlot);
// True when FileName holds a NUL within its 128 bytes.
bool UPDATE_FileNameTerminated(const UPDATE_FILE_S& stFile);
// printf precision that keeps a "%.*s" of FileName inside its 128 bytes.
constexpr int UPDATE_FILE_NAME_PRINT_LEN = static_cast<int>(PACK_FILE_NAME_LEN);

// Reads the count and the descriptor table of the package. Null on failure.
std::unique_ptr<UPDATE_FILE_TABLE_S> UPDATE_ReadPackHead(const char* pszBinFile);
// The same from the package open on iFd (whose offset it moves);
// pszBinFile names it in the log lines.
std::unique_ptr<UPDATE_FILE_TABLE_S> UPDATE_ReadPackHeadFd(int iFd, const char* pszBinFile);

// CRC-32/MPEG-2 of every byte from offset 4096 to the end of the file open
// for reading on iFd. 0 and the CRC in *pulCrc, or -1.
int UPDATE_CountPackCrc(int iFd, uint32_t* pulCrc);

// The two ways UPDATE_CountPackCrc takes the bytes, for callers that measure
// them. Both advance the running CRC *pulCrc and the offset *pullOffset.
// Folds the regular file from *pullOffset to its end through read-only
// mappings of PACK_MAP_WINDOW_SIZE bytes (iMapFlags adds mmap flags). 0 at
// the end of the file; -1 when it is no regular file, or a window cannot be
// mapped or is not wholly in the page cache, with *pullOffset at that window.
int UPDATE_CrcMappedFile(int iFd, uint64_t* pullOffset, uint32_t* pulCrc, int iMapFlags);
// Reads up to ullLimit bytes from *pullOffset through pBuffer, which it
// allocates (256 KiB, page-aligned) when empty. 1 at the end of the file, 0
// when ullLimit bytes were read, -1 after its console message.
int UPDATE_CrcStreamFile(int iFd, uint64_t* pullOffset, uint64_t ullLimit, uint32_t* pulCrc,
                         PageBuffer* pBuffer);

// 0 when the payload CRC of the package equals ulHeadCrc, -1 otherwise or on
// any failure.
int UPDATE_CheckPackCrc(uint32_t ulHeadCrc, const char* pszBinFile);
// The same for the package open on iFd.
int UPDATE_CheckPackCrcFd(uint32_t ulHeadCrc, int iFd);
// The same for a payload CRC computed already (ulCrc): logs both, 0 when
// they are equal, -1 otherwise.
int UPDATE_ComparePackCrc(uint32_t ulHeadCrc, uint32_t ulCrc);

// The fields of a version text, each cut to its width.
struct UPDATE_VERSION_FIELDS_S {
    char szInnerVersion[PACK_INNER_VERSION_LEN + 1];
    char szSecond[PACK_SECOND_FIELD_LEN + 1];
    char szPubVersion[PACK_PUB_VERSION_LEN + 1];
    char szCrcSum[PACK_CRC_SUM_LEN + 1];
    uint32_t ulFieldNum;  // fields in the text, at least 1
};

// Cuts the version text (ending at its first NUL or after
// PACK_VERSION_INFO_LEN bytes) at every "$", replacing each with NUL, and
// copies fields 0 to 3 into pstFields; absent fields read as empty.
void UPDATE_SplitVersionInfo(char* pszVersionInfo, UPDATE_VERSION_FIELDS_S* pstFields);

// Converts the crcSum text of a version text: optional leading white space
// and sign, then decimal digits up to the first non-digit (none gives 0), as
// a signed 64-bit number whose low 32 bits are the CRC.
uint32_t UPDATE_ParseCrcSum(const char* pszCrcSum);
