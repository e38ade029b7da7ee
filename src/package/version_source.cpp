#include "package/version_source.h"

#include <cstdio>
#include <cstring>

#include "common/fixed_text.h"
#include "common/unique_fd.h"
#include "foundation/log.h"

namespace {

constexpr const char* kBlanks = " \t\r\n\v\f";

// Copies the first blank-delimited word of src, cut to cap - 1 characters;
// returns where the word ends. Without a word, dst is left as it was: a value
// the file does not give keeps the caller's placeholder.
const char* CopyWord(char* dst, std::size_t cap, const char* src) {
    src += std::strspn(src, kBlanks);
    std::size_t n = std::strcspn(src, kBlanks);
    if (n > 0) {
        std::size_t ulKeep = n < cap ? n : cap - 1;
        std::memcpy(dst, src, ulKeep);
        dst[ulKeep] = '\0';
    }
    return src + n;
}

}  // namespace

int UPDATE_ReadCmdFirstLine(const char* pszCmd, char* pszOut) {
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

void UPDATE_ReadVersionLines(FILE* pFile, char* pszPubVersion, char* pszInnerVersion, char* pszBuildDate,
                             char* pszBuildTime) {
    char szLine[128];
    bool bLineStart = true;
    while (std::fgets(szLine, sizeof(szLine), pFile)) {
        // The rest of a line longer than 127 characters is no line of its own.
        bool bAtStart = bLineStart;
        bLineStart = std::strchr(szLine, '\n') != nullptr;
        if (!bAtStart) continue;
        if (std::strncmp(szLine, "PUB:", 4) == 0) {
            CopyWord(pszPubVersion, UPDATE_VERSION_LEN, szLine + 4);
        } else if (std::strncmp(szLine, "INN:", 4) == 0) {
            CopyWord(pszInnerVersion, UPDATE_VERSION_LEN, szLine + 4);
        } else if (std::strncmp(szLine, "BUILD:", 6) == 0) {
            const char* pszRest = CopyWord(pszBuildDate, UPDATE_BUILD_DATE_LEN, szLine + 6);
            CopyWord(pszBuildTime, UPDATE_BUILD_TIME_LEN, pszRest);
        }
    }
}

int UPDATE_GetLocalVersion(char* pszPubVersion, char* pszInnerVersion, char* pszBuildDate,
                           char* pszBuildTime) {
    UniqueFile file(std::fopen(UPDATE_VERSION_FILE, "r"));
    if (!file) {
        UPDATE_LOG("open version file error\n");
        text::Copy(pszPubVersion, UPDATE_VERSION_LEN, UPDATE_UNKNOWN);
        text::Copy(pszInnerVersion, UPDATE_VERSION_LEN, UPDATE_UNKNOWN);
        return -1;
    }
    UPDATE_ReadVersionLines(file.get(), pszPubVersion, pszInnerVersion, pszBuildDate, pszBuildTime);
    return 0;
}

int UPDATE_GetBoardType(char* pszBoardType) {
    return UPDATE_ReadCmdFirstLine("cat /proc/board_type", pszBoardType);
}

int UPDATE_GetUbootRev(char* pszUbootRev) {
    return UPDATE_ReadCmdFirstLine("cat /proc/uboot_rev", pszUbootRev);
}
