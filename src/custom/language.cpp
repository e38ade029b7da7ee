#include "custom/language.h"

#include <fcntl.h>
#include <mxml.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/fixed_text.h"
#include "common/fresh_file.h"
#include "common/text_sizes.h"
#include "common/unique_fd.h"
#include "custom/manuinfo.h"
#include "foundation/log.h"

#undef UPDATE_LOG_MODULE
#define UPDATE_LOG_MODULE "update_comm"

#if !defined(MXML_MAJOR_VERSION) || MXML_MAJOR_VERSION < 3 || MXML_MAJOR_VERSION > 4
#error "the capability reader is written for Mini-XML 3 and 4"
#endif
#if MXML_MAJOR_VERSION >= 4
// Mini-XML 4 dropped these names of 3.
#define MXML_NO_PARENT nullptr
#define MXML_DESCEND MXML_DESCEND_ALL
#endif

const LANGUAGE_INFO_S g_astLanguage[UPDATE_LANG_TABLE_NUM] = {
    {0, "ZH"},   {1, "EN"},   {2, "ZH_TW"}, {3, "JA"},   {4, "KO"},   {5, "FR"},   {6, "ES"},
    {7, "RU"},   {8, "DE"},   {9, "FA"},    {10, "PL"},  {11, "ID"},  {12, "TH"},  {13, "PT"},
    {14, "AR"},  {15, "IW"},  {16, "IT"},   {17, "EL"},  {18, "CS"},  {19, "TR"},  {20, "DA"},
    {21, "NO"},  {22, "RO"},  {23, "DU"},   {24, "SK"},  {23, "DU"},  {25, "HU"},  {26, "BUL"},
    {27, "CRO"}, {28, "LV"},  {29, "UK"},   {31, "VN"},  {30, "SER"},
    // the remaining rows are all zero
};

namespace {

constexpr mode_t kCfgInfoMode = 0644;


// Rows that carry a language; the zero rows after them never name one.
constexpr unsigned kLanguageRows = 33;

struct XmlTreeDeleter {
    void operator()(mxml_node_t* pstNode) const { mxmlDelete(pstNode); }
};
using XmlTree = std::unique_ptr<mxml_node_t, XmlTreeDeleter>;

// The document under pstTop with every value a text node; Mini-XML 4 takes
// an options object where 3 took a load callback, and NULL means text.
mxml_node_t* LoadXmlText(mxml_node_t* pstTop, FILE* pFile) {
#if MXML_MAJOR_VERSION >= 4
    return mxmlLoadFile(pstTop, nullptr, pFile);
#else
    return mxmlLoadFile(pstTop, pFile, MXML_TEXT_CALLBACK);
#endif
}

}  // namespace

uint32_t UPDATE_ToU32(const char* pszText) {
    const char* p = pszText;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool bNegative = false;
    if (*p == '+' || *p == '-') {
        bNegative = *p == '-';
        ++p;
    }
    uint64_t ullValue = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        ullValue = ullValue * 10 + static_cast<uint64_t>(*p - '0');
        if (ullValue > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    uint32_t ulValue = static_cast<uint32_t>(ullValue);
    return bNegative ? static_cast<uint32_t>(0u - ulValue) : ulValue;
}

uint32_t UPDATE_ParseLangMask(char* pszText, uint32_t ulMaxCount, uint32_t* pulWords) {
    uint32_t ulCount = 0;
    char* pszPiece = pszText;
    while (pszPiece && ulCount < ulMaxCount) {
        char* pszComma = std::strchr(pszPiece, ',');
        if (pszComma) *pszComma = '\0';
        pulWords[ulCount++] = UPDATE_ToU32(pszPiece);
        pszPiece = pszComma ? pszComma + 1 : nullptr;
    }
    return ulCount;
}

int UPDATE_IsLangSupported(const uint32_t* pulWords, uint32_t ulId) {
    if (ulId > UPDATE_LANG_MAX_ID) return 0;
    return (pulWords[ulId / 32] >> (ulId % 32)) & 1u ? 1 : 0;
}

int UPDATE_IsMaskEmpty(const uint32_t* pulWords, uint32_t ulCount) {
    for (uint32_t i = 0; i < ulCount; ++i) {
        if (pulWords[i] != 0) return 0;
    }
    return 1;
}

const char* UPDATE_GetLangCode(uint32_t ulId) {
    for (unsigned i = 0; i < kLanguageRows; ++i) {
        if (g_astLanguage[i].ulLangId == ulId) return g_astLanguage[i].szLangCode;
    }
    return nullptr;
}

std::string UPDATE_BuildLangCfgInfo(const uint32_t* pulSupport, uint32_t ulCurLang) {
    std::string out = "@@\r\nE_CONFIG_VER:1.00\r\n";
    if (ulCurLang != UPDATE_LANG_NONE && ulCurLang <= UPDATE_LANG_MAX_ID) {
        // A supported id without a table row has no code to write.
        if (const char* pszCode = UPDATE_GetLangCode(ulCurLang)) {
            out += "DEFAULT_LANGUAGE:";
            out += pszCode;
            out += "\r\n";
        }
    }
    if (!UPDATE_IsMaskEmpty(pulSupport, UPDATE_LANG_MASK_NUM)) {
        char szLine[64];
        text::Format(szLine, sizeof(szLine), "SUPPORT_LANGUAGE:%x,%x,%x,%x\r\n", pulSupport[0], pulSupport[1],
                     pulSupport[2], pulSupport[3]);
        out += szLine;
    }
    out += "$$\r\n";
    return out;
}

int UPDATE_GetXmlLanguage(const char* pszXmlPath, uint32_t* pulSupport, uint8_t* pucCurLang) {
    uint32_t ulCurLang = UPDATE_LANG_NONE;
    uint32_t aulSupport[UPDATE_LANG_MASK_NUM] = {};

    if (access(pszXmlPath, F_OK) != 0) {
        UPDATE_LOG("%s inexistence\n", pszXmlPath);
        return -1;
    }
    XmlTree tree;
    {
        UniqueFile file(std::fopen(pszXmlPath, "r"));
        if (!file) {
            UPDATE_LOG("Failed to open file(%s)\n", pszXmlPath);
            return -1;
        }
        // The document is read into a node of its own: Mini-XML links every
        // node it makes to that parent, so the whole of it - every top-level
        // node, and what a malformed document leaves half built - goes with
        // the tree. Loaded without a parent, such nodes would be lost.
        tree.reset(mxmlNewElement(MXML_NO_PARENT, "devcap"));
        if (!tree || !LoadXmlText(tree.get(), file.get()) || !mxmlGetFirstChild(tree.get())) {
            UPDATE_LOG("XmlNode is NULL.\n");
            return -1;
        }
    }

    mxml_node_t* pstCustom = mxmlFindElement(tree.get(), tree.get(), "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (pstCustom) {
        if (const char* pszMask = mxmlElementGetAttr(pstCustom, "SupportLanguage")) {
            std::string mask = pszMask;
            (void)UPDATE_ParseLangMask(mask.data(), UPDATE_LANG_MASK_NUM, aulSupport);
        }
    } else {
        UPDATE_LOG("A custom node is NULL.\n");
    }

    mxml_node_t* pstCur = mxmlFindElement(tree.get(), tree.get(), "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (pstCur) {
        if (const char* pszText = mxmlGetText(pstCur, nullptr)) ulCurLang = UPDATE_ToU32(pszText) & 0xFFu;
    } else {
        UPDATE_LOG("Current language node is NULL.\n");
    }

    if (ulCurLang == UPDATE_LANG_NONE && UPDATE_IsMaskEmpty(aulSupport, UPDATE_LANG_MASK_NUM)) {
        UPDATE_LOG("Default and support language are inexistence.\n");
        return -1;
    }
    if (!UPDATE_IsLangSupported(aulSupport, ulCurLang)) {
        UPDATE_LOG("Default language(%u) is not in support language(%u/%u/%u/%u).\n", ulCurLang, aulSupport[0],
                   aulSupport[1], aulSupport[2], aulSupport[3]);
        return -1;
    }
    std::memcpy(pulSupport, aulSupport, sizeof(aulSupport));
    *pucCurLang = static_cast<uint8_t>(ulCurLang);
    return 0;
}

void UPDATE_LoadLanguage() { UPDATE_LoadLanguageIn(UPDATE_DEVCAP_PATH, UPDATE_LANG_CFGINFO_PATH); }

void UPDATE_LoadLanguageIn(const char* pszXmlPath, const char* pszCfgPath) {
    uint32_t aulSupport[UPDATE_LANG_MASK_NUM] = {};
    uint8_t ucCurLang = 0;
    if (UPDATE_GetXmlLanguage(pszXmlPath, aulSupport, &ucCurLang) != 0) return;
    UPDATE_LOG("Get xml language default:%u, support:%u,%u,%u,%u.\n", static_cast<unsigned>(ucCurLang),
               aulSupport[0], aulSupport[1], aulSupport[2], aulSupport[3]);

    std::string content = UPDATE_BuildLangCfgInfo(aulSupport, ucCurLang);
    {
        // Created by this process alone (exclusively, never through a link,
        // after whatever stood at the name was removed).
        int iFd = CreateFreshFile(pszCfgPath, O_WRONLY, kCfgInfoMode);
        UniqueFile file(iFd >= 0 ? fdopen(iFd, "w") : nullptr);
        if (!file && iFd >= 0) close(iFd);
        if (!file) {
            UPDATE_LOG("Failed to open %s.\n", pszCfgPath);
            return;
        }
        bool bWritten = std::fwrite(content.data(), 1, content.size(), file.get()) == content.size();
        // A cut file is not handed to the loader.
        if (file.close() != 0 || !bWritten) {
            UPDATE_LOG("Failed to write %s.\n", pszCfgPath);
            (void)unlink(pszCfgPath);
            return;
        }
    }

    long lRet = UPDATE_LoadCfgInfo(pszCfgPath);
    if (lRet != 0) UPDATE_LOG("Failed to load %s, %ld.\n", pszCfgPath, lRet);

    char szCmd[UPDATE_PATH_LEN];
    if (text::Format(szCmd, sizeof(szCmd), "rm -f %s", pszCfgPath)) {
        int iIgnored = std::system(szCmd);
        (void)iIgnored;
    }
}
