#pragma once
// The anti-rollback floor: the lowest public version a package may carry on
// this device. It is one version text in a file of the firmware image
// (UPDATE_MIN_VERSION_FILE at build time), so that the floor rises with each
// release that ships a higher one. "-force" skips the version gate, never the
// floor.
//
// A package is at or above the floor when its public version and the floor
// are both valid versions of the same line (the two type characters) and its
// stage, version, "P" and "L" characters do not sort below the floor's; the
// characters of a customer ("C") segment do not count, nor does the gate's
// rule for versions that end in "T".
#include <cstddef>
#include <string>

#include "common/fault.h"
#include "common/result_codes.h"
#include "package/pack_format.h"


enum UPDATE_FLOOR_RESULT_E {
    UPDATE_FLOOR_OK = 0,        // at or above the floor
    UPDATE_FLOOR_BELOW,         // an older version of the same line
    UPDATE_FLOOR_OTHER_LINE,    // the type characters differ
    UPDATE_FLOOR_BAD_VERSION,   // the package's public version is not a valid version
    UPDATE_FLOOR_BAD_FLOOR,     // the floor is not a valid version
};

// Pure: the package's public version against the floor.
UPDATE_FLOOR_RESULT_E UPDATE_CompareFloor(const char* pszPubVersion, const char* pszFloor);

enum UPDATE_FLOOR_FILE_E {
    UPDATE_FLOOR_FILE_NONE = 0,  // the file does not exist: no floor
    UPDATE_FLOOR_FILE_READ,      // *pFloor holds the floor
    UPDATE_FLOOR_FILE_BROKEN,    // unreadable, or not exactly one version text; *pstFault says why
};

// Reads the floor file: one version text, optionally followed by white space
// (a final newline). A broken file's fault carries UPDATE_FLOOR_REFUSED and
// the reason alone; the caller says which file it was reading.
UPDATE_FLOOR_FILE_E UPDATE_ReadFloorFile(const char* pszPath, std::string* pFloor, UPDATE_FAULT_S* pstFault);

// The check of a package whose version text (PACK_VERSION_INFO_LEN bytes,
// ending at the first NUL or the block end) is pszVersionInfo, against the
// floor file at pszFloorFile. 0, or UPDATE_FLOOR_REFUSED after the reason is
// logged.
int UPDATE_CheckVersionFloorAt(const char* pszVersionInfo, const char* pszFloorFile);
// The same against the floor file of this build.
int UPDATE_CheckVersionFloor(const char* pszVersionInfo);
