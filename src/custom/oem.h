#pragma once
// The OEM customization archive of a package: unpacked under /tmp, its
// manufacturing and configuration info go to loadtools, its neutral boot logo
// and resource bundle to flash_tool.
//
// Results in custom/: an operation returns 0 on success, -1 on a failure of
// its own (a file that cannot be read or written, an archive refused), or
// the exit status of the device program it ran (unzip, loadtools,
// flash_tool). A yes/no question answers 1 yes and 0 no.
#include "custom/manuinfo.h"

constexpr const char* UPDATE_BOOTLOGO_NAME = "bootlogo_non.gz";
constexpr const char* UPDATE_RES_NAME = "res.zip";
constexpr const char* UPDATE_RES_TAR_NAME = "res_compress.tar.gz";

// Unpacks the OEM archive and hands its known members to the device. Returns
// the resource bundle's result (0 when absent), or the unpack status (-1 when
// the archive is unreadable or a member would land outside the unpack
// directory; then nothing is unpacked).
// *piFirstFailure (when given) receives the result of the first step that
// failed, or 0 when every step succeeded: a failure of an earlier step is
// only logged, and the later steps still run.
int UPDATE_LoadCustom(const char* pszArchive, int* piFirstFailure = nullptr);
int UPDATE_LoadCustomIn(const UPDATE_CUSTOM_ENV_S& stEnv, const char* pszArchive, int* piFirstFailure = nullptr);

// The boot logo member: 0 when absent, else the status of flash_tool.
int UPDATE_LoadLogoFile(const UPDATE_CUSTOM_ENV_S& stEnv, const char* pszName);

// The resource bundle member, handed over as res_compress.tar.gz: 0 when
// absent, else the status of flash_tool.
int UPDATE_LoadResFile(const UPDATE_CUSTOM_ENV_S& stEnv, const char* pszName);
