#pragma once
// fwpack: builds and inspects firmware packages with the update tool's own
// definitions of the header, the descriptors, the board layouts and the CRC.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "board/layout.h"
#include "board/kinds.h"
#include "package/pack_sign.h"

// The kind with fwpack's word for it (board/kinds.h); null when none.
const UPDATE_KIND_S* FWPACK_FindKind(const std::string& word);

// Where the board keeps the kind: 0 and the slot, or -1 with the reason.
int FWPACK_KindSlot(const FLASH_LAYOUT_S& stLayout, const UPDATE_KIND_S& stKind, uint32_t* pulSlot,
                    std::string* pReason);

// The slots that the update tool reads for this board (partition rows, the
// slave rows, the tool and the customization archive).
std::vector<uint32_t> FWPACK_BoardSlots(const FLASH_LAYOUT_S& stLayout);

// The kind words a board gives to a slot, for listings ("" when none).
std::string FWPACK_SlotRoles(const FLASH_LAYOUT_S& stLayout, uint32_t ulSlot);

// The text of a fixed-size field up to its first NUL or ulCap bytes, with
// bytes that are not printable ASCII shown as \xHH.
std::string FWPACK_Printable(const char* psz, std::size_t ulCap);

// Writes all ulLen bytes to iFd, retrying after a signal; false on an error
// (errno tells which) or when nothing more can be written.
bool FWPACK_WriteAll(int iFd, const void* pData, std::size_t ulLen);

// Parses a 32-bit unsigned number (decimal or 0x hexadecimal).
bool FWPACK_ParseU32(const std::string& text, uint32_t* pulValue);

// The flash layout of a board id; null, after saying so on standard error,
// for an id no layout has (the command then exits with 2).
FLASH_LAYOUT_S* FWPACK_BoardLayout(uint32_t ulBoard);

int FWPACK_Create(const std::vector<std::string>& args);
int FWPACK_Info(const std::vector<std::string>& args);
int FWPACK_Verify(const std::vector<std::string>& args);
// Writes members of a package into files named after their kinds.
int FWPACK_Extract(const std::vector<std::string>& args);
// How the update tool's location checks see each path: memory file system,
// relocation before the hand-over, package directory (512-byte buffer).
int FWPACK_Locate(const std::vector<std::string>& args);

// What -check would answer on the device a profile describes (fwpack_check.cpp).
int FWPACK_Check(const std::vector<std::string>& args);
// The members that do not fit their partitions in the board's flash map.
std::vector<std::string> FWPACK_MapFitProblems(const UPDATE_FILE_TABLE_S& stTable, const FLASH_LAYOUT_S& stLayout);

// Package signatures (fwpack_sign.cpp).
int FWPACK_Sign(const std::vector<std::string>& args);
// 0, or -1 with the reason.
int FWPACK_LoadSignKey(const std::string& path, PackKey* pKey, std::string* pError);
// Signs the package in place; 0, or -1 with the reason.
int FWPACK_SignFile(const std::string& path, PackKey& key, std::string* pError);
// One line: unsigned, signed by which key, or a malformed block.
std::string FWPACK_SignSummary(const UPDATE_PACK_HEAD_S& stHead, std::size_t ulHeadBytes);
// True when the package open on iFd carries a valid signature by the public
// key in pubPath; else false with the problem.
bool FWPACK_CheckSign(int iFd, const UPDATE_PACK_HEAD_S& stHead, std::size_t ulHeadBytes, const std::string& pubPath,
                      std::string* pProblem);
