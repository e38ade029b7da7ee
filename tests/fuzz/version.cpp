// Version texts from outside: the public version grammar and its ordering,
// the package's version text and compatible list, the installed version
// file and the payload CRC number.
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "package/gate.h"
#include "package/pack_format.h"
#include "package/ver_cmp.h"
#include "package/version_source.h"

namespace {

// A word in a buffer of exactly uCap bytes, without a NUL when it fills it.
std::unique_ptr<char[]> Block(const std::string& word, std::size_t uCap) {
    std::unique_ptr<char[]> p(new char[uCap]());
    std::memcpy(p.get(), word.data(), std::min(word.size(), uCap));
    return p;
}

void ParseOne(const std::string& version) {
    char szValue[VER_VALUE_LEN + 1] = {};
    char szType[VER_TYPE_LEN + 1] = {};
    int iC = 0;
    (void)UPDATE_ParseVersion(version.c_str(), szValue, szType, &iC);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, std::size_t uLen) {
    fuzzsupport::TargetScope scope;
    // Words: image version, board version, version text, compatible list,
    // board type, installed version file.
    std::vector<std::string> words = fuzzsupport::Words(pucData, uLen, 6);
    words.resize(6);
    const std::string& img = words[0];
    const std::string& board = words[1];

    ParseOne(img);
    ParseOne(board);
    (void)UPDATE_CompareVersion(img.c_str(), board.c_str());
    (void)UPDATE_CompareVersion(board.c_str(), img.c_str());

    std::unique_ptr<char[]> pszInfo = Block(words[2], PACK_VERSION_INFO_LEN);
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_SplitVersionInfo(pszInfo.get(), &stFields);
    (void)UPDATE_ParseCrcSum(stFields.szCrcSum);
    (void)UPDATE_CompareVersion(stFields.szPubVersion, board.c_str());

    std::unique_ptr<char[]> pszCompat = Block(words[3], PACK_COMPAT_LIST_LEN);
    (void)UPDATE_CheckBoardCompat(pszCompat.get(), words[4].c_str());

    if (!words[5].empty()) {
        FILE* pFile = fmemopen(words[5].data(), words[5].size(), "r");
        if (pFile) {
            char szPub[UPDATE_VERSION_LEN] = {};
            char szInner[UPDATE_VERSION_LEN] = {};
            char szDate[UPDATE_BUILD_DATE_LEN] = {};
            char szTime[UPDATE_BUILD_TIME_LEN] = {};
            UPDATE_ReadVersionLines(pFile, szPub, szInner, szDate, szTime);
            std::fclose(pFile);
            if (!memchr(szPub, '\0', sizeof(szPub)) || !memchr(szInner, '\0', sizeof(szInner)) ||
                !memchr(szDate, '\0', sizeof(szDate)) || !memchr(szTime, '\0', sizeof(szTime))) {
                __builtin_trap();
            }
            (void)UPDATE_CompareVersion(img.c_str(), szPub);
        }
    }
    return 0;
}
