#include "package/gate.h"

#include <cstring>

#include "common/fixed_text.h"
#include "common/result_codes.h"
#include "foundation/log.h"
#include "foundation/run_context.h"
#include "package/version_source.h"
#include "package/ver_cmp.h"

static_assert(PACK_INNER_VERSION_LEN == UPDATE_RUN_VERSION_LEN && PACK_PUB_VERSION_LEN == UPDATE_RUN_VERSION_LEN,
              "the run keeps whole version fields");

namespace {

// Copies at most ulWidth characters of the field into a buffer of ulWidth + 1.
void CopyField(char* pszDst, std::size_t ulWidth, const char* pszField, std::size_t ulFieldLen) {
    std::size_t n = ulFieldLen < ulWidth ? ulFieldLen : ulWidth;
    std::memcpy(pszDst, pszField, n);
    pszDst[n] = '\0';
}

// Walks at most uMaxFields "$"-separated fields of a text that ends at its
// first NUL or after ulCap bytes, replacing the "$" after each with NUL.
// Calls fn(field, length) for each field until fn returns false.
template <typename Fn>
void CutFields(char* pszText, std::size_t ulCap, unsigned uMaxFields, Fn fn) {
    std::size_t ulEnd = strnlen(pszText, ulCap);
    std::size_t ulStart = 0;
    for (unsigned uIndex = 0; uIndex < uMaxFields; ++uIndex) {
        char* pSep = static_cast<char*>(std::memchr(pszText + ulStart, PACK_FIELD_SEP, ulEnd - ulStart));
        std::size_t ulStop = pSep ? static_cast<std::size_t>(pSep - pszText) : ulEnd;
        if (pSep) *pSep = '\0';
        if (!fn(pszText + ulStart, ulStop - ulStart)) return;
        if (!pSep) return;
        ulStart = ulStop + 1;
    }
}

}  // namespace

int UPDATE_CheckBoardCompat(char* pszCompatList, const char* pszBoardType) {
    int iRet = -1;
    CutFields(pszCompatList, PACK_COMPAT_LIST_LEN, PACK_COMPAT_MAX_NAMES, [&](const char* pszName, std::size_t ulLen) {
        char szName[PACK_COMPAT_NAME_LEN + 1];
        CopyField(szName, PACK_COMPAT_NAME_LEN, pszName, ulLen);
        UPDATE_LOG_FILE("Get compatible board type: %s, pszBoardType: %s\n", szName, pszBoardType);
        // An empty entry (as a doubled or trailing "$" leaves) names no board,
        // not even a device whose board type reads empty.
        if (szName[0] != '\0' && std::strncmp(pszBoardType, szName, PACK_COMPAT_NAME_LEN) == 0) {
            iRet = 0;
            return false;
        }
        return true;
    });
    if (iRet == 0) {
        UPDATE_LOG_FILE("Board Compatible\n");
    } else {
        UPDATE_LOG("Board type is not compatible.\n");
    }
    return iRet;
}

int UPDATE_CheckVersionAgainst(int ForceFlag, char* pszVersionInfo, char* pszCompatList,
                               uint32_t* puCrcNum, const char* pszLocalPub, const char* pszLocalInner,
                               const char* pszBoardType) {
    text::Copy(UPDATE_Run().stVersions.szDevInner, pszLocalInner);

    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_SplitVersionInfo(pszVersionInfo, &stFields);
    text::Copy(UPDATE_Run().stVersions.szImgPub, stFields.szPubVersion);
    if (stFields.ulFieldNum > 3) {
        *puCrcNum = UPDATE_ParseCrcSum(stFields.szCrcSum);
        UPDATE_LOG_FILE("crcSum:%s, *puCrcNum:%u\n", stFields.szCrcSum, static_cast<unsigned>(*puCrcNum));
    }

    if (UPDATE_CheckBoardCompat(pszCompatList, pszBoardType) != 0) return UPDATE_BOARD_REFUSED;
    if (ForceFlag == 1) return 0;

    UPDATE_LOG_FILE("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, "
                    "\nImage PubVersion: %s\n",
                    pszBoardType, pszLocalInner, stFields.szInnerVersion, pszLocalPub, stFields.szPubVersion);
    if (UPDATE_CompareVersion(stFields.szPubVersion, pszLocalPub) > 0) return 0;
    UPDATE_LOG("Local version bigger than or equal as update version, not need update!\n");
    return UPDATE_VERSION_REFUSED;
}

int UPDATE_CheckVersion(int ForceFlag, char* pszVersionInfo, char* pszCompatList, uint32_t* puCrcNum) {
    char szLocalPub[UPDATE_VERSION_LEN + 1] = {};
    char szLocalInner[UPDATE_VERSION_LEN + 1] = {};
    char szBuildDate[UPDATE_BUILD_DATE_LEN] = {};
    char szBuildTime[UPDATE_BUILD_TIME_LEN] = {};
    if (UPDATE_GetLocalVersion(szLocalPub, szLocalInner, szBuildDate, szBuildTime) != 0) {
        UPDATE_LOG_FILE("get Currentversion failed!\n");
        return UPDATE_VERSION_REFUSED;
    }
    char szBoardType[UPDATE_VERSION_LEN + 1] = "Unknown";
    (void)UPDATE_GetBoardType(szBoardType);
    return UPDATE_CheckVersionAgainst(ForceFlag, pszVersionInfo, pszCompatList, puCrcNum, szLocalPub,
                                      szLocalInner, szBoardType);
}
