#pragma once
// The device's supported and current user interface languages, read from its
// capability file and carried into the configuration area before a package
// is applied.
#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* UPDATE_DEVCAP_PATH = "/var/devcap/devcap.xml";
#include "foundation/work_paths.h"

// The configuration info the language step hands to loadtools.
#define UPDATE_LANG_CFGINFO_PATH (UPDATE_WorkPaths().szCfgInfo)

constexpr uint32_t UPDATE_LANG_MASK_NUM = 4;    // 32-bit words of the supported set
constexpr uint32_t UPDATE_LANG_MAX_ID = 127;
constexpr uint32_t UPDATE_LANG_NONE = 255;
constexpr unsigned UPDATE_LANG_CODE_LEN = 20;
constexpr unsigned UPDATE_LANG_TABLE_NUM = 128;

struct LANGUAGE_INFO_S {
    uint32_t ulLangId;
    char szLangCode[UPDATE_LANG_CODE_LEN];
};

extern const LANGUAGE_INFO_S g_astLanguage[UPDATE_LANG_TABLE_NUM];

// Reads the capability file and, when its current language is supported,
// loads it with the supported set as cfginfo.txt of the working directory
// through loadtools.
void UPDATE_LoadLanguage();
// The same with other places for the capability and configuration files.
void UPDATE_LoadLanguageIn(const char* pszXmlPath, const char* pszCfgPath);

// 0 with pulSupport (UPDATE_LANG_MASK_NUM words) and *pucCurLang filled when
// the current language is in the supported set; -1 otherwise, outputs untouched.
// pszXmlPath is the capability file (UPDATE_DEVCAP_PATH on the device).
int UPDATE_GetXmlLanguage(const char* pszXmlPath, uint32_t* pulSupport, uint8_t* pucCurLang);

// Splits pszText in place at ',' and converts each piece as an unsigned
// decimal number into the next word, stopping after ulMaxCount pieces or at
// the end of the text; an empty piece gives 0. Returns the number of words set.
uint32_t UPDATE_ParseLangMask(char* pszText, uint32_t ulMaxCount, uint32_t* pulWords);
// 1 when ulId is at most 127 and its bit is set in the four words, else 0.
int UPDATE_IsLangSupported(const uint32_t* pulWords, uint32_t ulId);
// 1 when all ulCount words are 0.
int UPDATE_IsMaskEmpty(const uint32_t* pulWords, uint32_t ulCount);
// The code of the first table row with that id, or null when no row has it.
const char* UPDATE_GetLangCode(uint32_t ulId);

// The configuration info text for the supported set and current language,
// every line ended by CR LF. The default language line is left out when the
// id is 255, above 127, or has no row in the table.
std::string UPDATE_BuildLangCfgInfo(const uint32_t* pulSupport, uint32_t ulCurLang);

// An unsigned decimal conversion with the target's 32-bit strtoul results:
// leading blanks and a sign are taken, a negative value wraps, a value past
// 32 bits gives 0xFFFFFFFF, and the digits end at the first other character.
uint32_t UPDATE_ToU32(const char* pszText);
