#pragma once
// One variable of the boot loader's environment, read and changed as U-Boot
// stores it: the CRC (bytes 0..3), then "name=value" entries, each ended by a
// NUL, and an empty entry after the last one. Whatever follows that empty
// entry is padding. An entry without "=" is kept as it is and never taken
// for a variable; of two entries of one name the later counts, and an empty
// value counts as no variable, as U-Boot reads them.
#include <cstddef>
#include <cstdint>

#include "bootenv/env.h"

enum UPDATE_ENV_EDIT_E : int {
    UPDATE_ENV_EDIT_CHANGED = 0,
    UPDATE_ENV_EDIT_SAME = 1,         // the area already says so: nothing to write
    UPDATE_ENV_EDIT_NOT_ENV = -1,     // an entry runs past the end of the area, or the name is unusable
    UPDATE_ENV_EDIT_FULL = -2,        // the changed entries and the empty entry do not fit
};

// UPDATE_EnvSetVarCopies: neither copy holds a valid environment.
constexpr int UPDATE_ENV_SET_NO_ENV = 1;

// What a lookup of a variable answers.
enum UPDATE_ENV_VAR_E : int {
    UPDATE_ENV_VAR_SET = 1,      // set; its value is stored
    UPDATE_ENV_VAR_UNSET = 0,    // not set (an empty value counts as none)
    UPDATE_ENV_VAR_NO_ENV = -1,  // no environment to look in
};

// The value of a variable in an area of ulSize bytes: UPDATE_ENV_VAR_SET and
// the value (cut to fit uValueLen - 1 characters), UPDATE_ENV_VAR_UNSET, or
// UPDATE_ENV_VAR_NO_ENV when the area holds no environment.
int UPDATE_EnvGetVar(const uint8_t* pucArea, uint32_t ulSize, const char* pszName, char* pszValue,
                     std::size_t uValueLen);

// Sets the variable to pszValue, or removes it when pszValue is null or
// empty, in an area of ulSize bytes, and stores the new CRC. The entries of
// other names keep their bytes and their order; a changed variable stays in
// its place, a new one comes last, and the bytes a removal frees become
// NULs. Nothing is changed unless the result is UPDATE_ENV_EDIT_CHANGED.
int UPDATE_EnvSetVarInArea(uint8_t* pucArea, uint32_t ulSize, const char* pszName, const char* pszValue);

// The same on both copies of the environment. The boot loader reads the
// environment when its CRC is valid and the backup otherwise: that copy's
// contents are the environment. A valid copy gets the change in its own
// bytes; a copy that is not valid gets the changed environment. The copy
// that the boot loader does not read first is erased, written and read back
// before the other is touched, so at any moment one copy is valid and holds
// the environment as before or as changed. A copy that needs no change is
// not written. pucEnv and pucBakEnv are work buffers of UPDATE_ENV_BUF_SIZE
// bytes. Returns 0 (written or nothing to write); UPDATE_ENV_SET_NO_ENV
// when neither copy is valid (a board that boots with the boot loader's
// built-in environment), or the valid copy the boot loader reads holds no
// entry list (nothing written either); a negative value when a valid
// environment did not take the change: -1 when a copy cannot take it
// (nothing written then), or the failing flash step's negative result.
int UPDATE_EnvSetVarCopies(UPDATE_EnvFlash& stEnv, UPDATE_EnvFlash& stBakEnv, const char* pszName,
                           const char* pszValue, uint8_t* pucEnv, uint8_t* pucBakEnv);

// The variable as the boot loader would read it: from the environment when
// valid, else from the backup; UPDATE_ENV_VAR_NO_ENV when no copy is valid.
int UPDATE_EnvGetVarCopies(UPDATE_EnvFlash& stEnv, UPDATE_EnvFlash& stBakEnv, const char* pszName,
                           char* pszValue, std::size_t uValueLen, uint8_t* pucEnv, uint8_t* pucBakEnv);
