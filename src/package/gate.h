#pragma once
// The compatibility and version gate: may this package be installed on this
// board over the installed firmware?
#include <cstdint>

#include "package/pack_format.h"

// Each run of the gate keeps the device's inner version and the image's
// public version for the boot environment decision, in the run context
// (UPDATE_RUN_S::stVersions).

// pszVersionInfo and pszCompatList are the caller's copies of the header's
// szVersionInfo and szCompatList; each ends at its first NUL or after
// PACK_VERSION_INFO_LEN / PACK_COMPAT_LIST_LEN bytes, and both are cut up in
// place: afterwards the version text reads as its first field alone. The
// payload CRC number of the version text is stored in *puCrcNum; a text
// without that field leaves *puCrcNum as the caller set it.
// Returns 0 when the update may proceed, -2 when the installed version cannot
// be read or the image is not newer, -3 when the board is not listed.
// ForceFlag 1 skips the version comparison but never the board check.
int UPDATE_CheckVersion(int ForceFlag, char* pszVersionInfo, char* pszCompatList, uint32_t* puCrcNum);

// The gate on given installed values (public and inner version, board type)
// instead of the device's own sources; results as UPDATE_CheckVersion after
// its version file was read.
int UPDATE_CheckVersionAgainst(int ForceFlag, char* pszVersionInfo, char* pszCompatList,
                               uint32_t* puCrcNum, const char* pszLocalPub, const char* pszLocalInner,
                               const char* pszBoardType);

// 0 when pszBoardType is one of the first 64 names of the "$"-separated list
// (each name counting with its first 19 characters), -1 otherwise. The list
// is cut up in place.
int UPDATE_CheckBoardCompat(char* pszCompatList, const char* pszBoardType);
