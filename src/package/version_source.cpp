#include "package/version_source.h"

#include <cstdio>
#include <cstring>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "entry/log.h"

namespace {

// Copies the first blank-delimited word of src, cut to cap - 1 characters;
// returns where the word ends.
const char* CopyWord(char* dst, std::size_t cap, const char* src) {
    while (*src == ' ' || *src == '\t') ++src;
    std::size_t n = std::strcspn(src, " \t\r\n");
    char szWord[UPDATE_VERSION_LEN + 1];
    if (n >= sizeof(szWord)) n = sizeof(szWord) - 1;
    std::memcpy(szWord, src, n);
    szWord[n] = '\0';
    text::Copy(dst, cap, szWord);
    return src + std::strcspn(src, " \t\r\n");
}

// First line of a command's output with its newline dropped, cut to 127 characters.
int ReadFirstLine(const char* pszCmd, char* pszOut) {
    UniquePipe pipe(popen(pszCmd, "r"));
    char szLine[256] = {};
    if (!pipe || !std::fgets(szLine, sizeof(szLine), pipe.get())) {
        text::Copy(pszOut, UPDATE_VERSION_LEN, UPDATE_UNKNOWN);
        return -1;
    }
    szLine[std::strcspn(szLine, "\n")] = '\0';
    text::Copy(pszOut, UPDATE_VERSION_LEN, szLine);
    return 0;
}

}  // namespace

int UPDATE_GetLocalVersion(char* pszPubVersion, char* pszInnerVersion, char* pszBuildDate,
                           char* pszBuildTime) {
    UniqueFile file(std::fopen(UPDATE_VERSION_FILE, "r"));
    if (!file) {
        UPDATE_LOG("open version file error\n");
        text::Copy(pszPubVersion, UPDATE_VERSION_LEN, UPDATE_UNKNOWN);
        text::Copy(pszInnerVersion, UPDATE_VERSION_LEN, UPDATE_UNKNOWN);
        return -1;
    }
    char szLine[128];
    while (std::fgets(szLine, sizeof(szLine), file.get())) {
        if (std::strncmp(szLine, "PUB:", 4) == 0) {
            CopyWord(pszPubVersion, UPDATE_VERSION_LEN, szLine + 4);
        } else if (std::strncmp(szLine, "INN:", 4) == 0) {
            CopyWord(pszInnerVersion, UPDATE_VERSION_LEN, szLine + 4);
        } else if (std::strncmp(szLine, "BUILD:", 6) == 0) {
            const char* pszRest = CopyWord(pszBuildDate, UPDATE_BUILD_DATE_LEN, szLine + 6);
            CopyWord(pszBuildTime, UPDATE_BUILD_TIME_LEN, pszRest);
        }
    }
    return 0;
}

int UPDATE_GetBoardType(char* pszBoardType) {
    return ReadFirstLine("cat /proc/board_type", pszBoardType);
}

int UPDATE_GetUbootRev(char* pszUbootRev) {
    return ReadFirstLine("cat /proc/uboot_rev", pszUbootRev);
}
