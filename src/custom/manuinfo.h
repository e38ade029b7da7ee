#pragma once
// Manufacturing and configuration info of an OEM archive, handed to the
// device's loader program loadtools. Manufacturing info keeps the identity
// of the unit it is loaded onto.
#include <cstddef>
#include <cstdio>

#include "foundation/work_paths.h"

constexpr const char* UPDATE_MANUINFO_NAME = "manuinfo.txt";
constexpr const char* UPDATE_MANUINFO_TMP_NAME = "manuinfoTmp.txt";
constexpr const char* UPDATE_CFGINFO_NAME = "cfginfo.txt";

// Lines of manufacturing info are handled in pieces of at most this many
// characters.
constexpr std::size_t UPDATE_MANUINFO_PIECE_LEN = 511;

// Finds the unit's own line for an identity key ("DEVICE_SERIAL_NUMBER",
// "MAC_ADDRESS", "BOARD_SERIAL_NUMBER"): stores it, with its line end and
// cut to uCap - 1 characters, and returns true; false when there is none.
using UPDATE_NVRAM_LINE_F = bool (*)(const char* pszKey, char* pszLine, std::size_t uCap);

// The device's source: the first line of "cat /proc/nvram | grep KEY".
bool UPDATE_ReadNvramLine(const char* pszKey, char* pszLine, std::size_t uCap);

// Where the customization steps find and leave their files and where they
// learn the unit's identity.
struct UPDATE_CUSTOM_ENV_S {
    const char* pszTmpDir;  // unpack target; receives the boot logo and the bundle archive
    const char* pszOemDir;  // the archive's oem directory once unpacked
    UPDATE_NVRAM_LINE_F pfnNvramLine;
};

// The device's places: the run's working directory, its oem directory and
// /proc/nvram.
UPDATE_CUSTOM_ENV_S UPDATE_DeviceCustomEnv();

// Manufacturing info: 0 when the file is absent or was loaded, else the
// failing step's result. The adapted copy is <oem dir>/manuinfoTmp.txt.
int UPDATE_LoadManuInfo(const char* pszPath);
int UPDATE_LoadManuInfoIn(const UPDATE_CUSTOM_ENV_S& stEnv, const char* pszPath);

// Copies the source to the target (created afresh, exclusively and never
// through a link, with mode 0644, after whatever stood there was removed), replacing each
// line piece whose key begins with an identity key by the unit's own line.
// 0, or -1 when a file cannot be opened, read or written.
int UPDATE_AdaptManuInfo(const char* pszSrcPath, const char* pszDstPath);
int UPDATE_AdaptManuInfoIn(const char* pszSrcPath, const char* pszDstPath,
                             UPDATE_NVRAM_LINE_F pfnNvramLine);

// The copy itself, from one open stream to another: 0, or one of the two
// errors below.
constexpr int UPDATE_MANUINFO_WRITE_ERR = -1;
constexpr int UPDATE_MANUINFO_READ_ERR = -2;
int UPDATE_CopyManuInfo(FILE* pSrc, FILE* pDst, UPDATE_NVRAM_LINE_F pfnNvramLine);

// Configuration info: 0 when the file is absent (nothing logged), else the
// status of "loadtools PATH CfgInfo".
int UPDATE_LoadCfgInfo(const char* pszPath);
