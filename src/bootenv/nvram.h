#pragma once
// Named settings in the device's non-volatile store, reached through the
// driver's character device.

constexpr const char* NVRAM_DEV_PATH = "/dev/hal_nvram";
constexpr unsigned long NVRAM_SET_REQUEST = 0x40615;  // store one name/value pair

constexpr unsigned NVRAM_NAME_LEN = 64;
constexpr unsigned NVRAM_VALUE_LEN = 1024;

// The record handed to the driver by address.
struct NVRAM_PARA_S {
    char szName[NVRAM_NAME_LEN];    // NUL-terminated, rest zero
    char szValue[NVRAM_VALUE_LEN];  // NUL-terminated, rest zero
};
static_assert(sizeof(NVRAM_PARA_S) == 1088);

// Zero-fills the record, then copies name and value into it (cut to fit).
void NVRAM_FillPara(NVRAM_PARA_S* pstPara, const char* pszName, const char* pszValue);

// Stores the pair in /dev/hal_nvram: 0 when the driver accepted it, else -1.
// Failures are printed on the console only.
int SetEnvToFlash(NVRAM_PARA_S* pstPara);

// The same through the given device node.
int NVRAM_SetEnvOn(const char* pszDev, NVRAM_PARA_S* pstPara);
