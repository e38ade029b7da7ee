#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fixed_text.h"
#include "common/fresh_file.h"
#include "common/text_sizes.h"
#include "common/unique_fd.h"
#include "custom/manuinfo.h"
#include "foundation/log.h"
#include "foundation/shell.h"

namespace {

// Tested in this order, each as a prefix of a line's key.
constexpr const char* kIdentityKeys[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER"};

constexpr std::size_t kPieceCap = UPDATE_MANUINFO_PIECE_LEN + 1;

constexpr mode_t kManuInfoMode = 0644;

// Reads the next piece of a line: up to UPDATE_MANUINFO_PIECE_LEN bytes,
// ending after a newline. Bytes are kept as they are (NUL included), so a
// copy is exact. Returns the piece's length; 0 at the end of the file.
std::size_t ReadPiece(FILE* pFile, char* pszPiece) {
    std::size_t uLen = 0;
    while (uLen < UPDATE_MANUINFO_PIECE_LEN) {
        int c = std::getc(pFile);
        if (c == EOF) break;
        pszPiece[uLen++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    pszPiece[uLen] = '\0';
    return uLen;
}

// The identity key that the piece's key begins with, or null. The key is the
// first run of characters other than ':' after any leading colons.
const char* IdentityKeyOf(const char* pszPiece, std::size_t uLen) {
    std::size_t uStart = 0;
    while (uStart < uLen && pszPiece[uStart] == ':') ++uStart;
    std::size_t uEnd = uStart;
    while (uEnd < uLen && pszPiece[uEnd] != ':') ++uEnd;
    std::size_t uKeyLen = uEnd - uStart;
    if (uKeyLen == 0) return nullptr;
    for (const char* pszKey : kIdentityKeys) {
        std::size_t uNameLen = std::strlen(pszKey);
        if (uKeyLen >= uNameLen && std::memcmp(pszPiece + uStart, pszKey, uNameLen) == 0) return pszKey;
    }
    return nullptr;
}

bool Exists(const char* pszPath) { return access(pszPath, F_OK) == 0; }

}  // namespace

bool UPDATE_ReadNvramLine(const char* pszKey, char* pszLine, std::size_t uCap) {
    char szCmd[128];
    if (!text::Format(szCmd, sizeof(szCmd), "cat /proc/nvram | grep %s", pszKey)) return false;
    UniquePipe pipe(popen(szCmd, "r"));
    if (!pipe) return false;
    return std::fgets(pszLine, static_cast<int>(uCap), pipe.get()) != nullptr;
}

UPDATE_CUSTOM_ENV_S UPDATE_DeviceCustomEnv() {
    // The working directory is entered at start-up: asked for at each call.
    return {UPDATE_WorkPaths().szDir, UPDATE_OEM_DIR, UPDATE_ReadNvramLine};
}

int UPDATE_AdaptManuInfo(const char* pszSrcPath, const char* pszDstPath) {
    return UPDATE_AdaptManuInfoIn(pszSrcPath, pszDstPath, UPDATE_ReadNvramLine);
}

int UPDATE_CopyManuInfo(FILE* pSrc, FILE* pDst, UPDATE_NVRAM_LINE_F pfnNvramLine) {
    char szPiece[kPieceCap];
    for (std::size_t uLen; (uLen = ReadPiece(pSrc, szPiece)) > 0;) {
        const char* pszKey = IdentityKeyOf(szPiece, uLen);
        if (pszKey) {
            char szLine[kPieceCap] = {};
            if (pfnNvramLine && pfnNvramLine(pszKey, szLine, sizeof(szLine))) {
                text::Copy(szPiece, szLine);
                uLen = std::strlen(szPiece);
            }
        }
        if (std::fwrite(szPiece, 1, uLen, pDst) != uLen) return UPDATE_MANUINFO_WRITE_ERR;
    }
    // A read error would otherwise pass a cut copy on as the whole file.
    return std::ferror(pSrc) ? UPDATE_MANUINFO_READ_ERR : 0;
}

int UPDATE_AdaptManuInfoIn(const char* pszSrcPath, const char* pszDstPath,
                             UPDATE_NVRAM_LINE_F pfnNvramLine) {
    UniqueFile src(std::fopen(pszSrcPath, "r+"));
    if (!src) {
        UPDATE_LOG("Read MaunInfoFile: %s failed\n", pszSrcPath);
        return -1;
    }

    // Made by this process alone: whatever stood at the name (a link
    // included) is removed, not followed, and the file is created exclusively.
    int iFd = CreateFreshFile(pszDstPath, O_WRONLY, kManuInfoMode);
    UniqueFile dst(iFd >= 0 ? fdopen(iFd, "w") : nullptr);
    if (!dst) {
        if (iFd >= 0) close(iFd);
        UPDATE_LOG("Write MaunInfoFile: %s failed\n", pszDstPath);
        return -1;
    }

    int iCopy = UPDATE_CopyManuInfo(src.get(), dst.get(), pfnNvramLine);
    if (iCopy == UPDATE_MANUINFO_WRITE_ERR) {
        UPDATE_LOG("Write MaunInfoFile: %s failed\n", pszDstPath);
        return -1;
    }
    if (iCopy == UPDATE_MANUINFO_READ_ERR) {
        UPDATE_LOG("Read MaunInfoFile: %s failed\n", pszSrcPath);
        return -1;
    }
    // Buffered data reaches the file only here (a full disk shows now).
    if (dst.close() != 0) {
        UPDATE_LOG("Write MaunInfoFile: %s failed\n", pszDstPath);
        return -1;
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char* pszPath) { return UPDATE_LoadManuInfoIn(UPDATE_DeviceCustomEnv(), pszPath); }

int UPDATE_LoadManuInfoIn(const UPDATE_CUSTOM_ENV_S& stEnv, const char* pszPath) {
    UPDATE_LOG_FILE("UPDATE_LoadManuInfo file : %s.\n", pszPath);
    if (!Exists(pszPath)) return 0;

    char szTmp[UPDATE_PATH_LEN];
    char szCmd[UPDATE_PATH_LEN];
    if (!text::Format(szTmp, sizeof(szTmp), "%s/%s", stEnv.pszOemDir, UPDATE_MANUINFO_TMP_NAME) ||
        !text::Format(szCmd, sizeof(szCmd), "loadtools %s ManuInfo", szTmp)) {
        return -1;
    }
    int iRet = UPDATE_AdaptManuInfoIn(pszPath, szTmp, stEnv.pfnNvramLine);
    if (iRet != 0) {
        UPDATE_LOG_FILE("UPDATE_AdaptManuInfo file failed: %s.\n", pszPath);
        return iRet;
    }
    UPDATE_LOG_FILE("%s\n", szCmd);
    return UPDATE_StoreCmd(szCmd);
}

int UPDATE_LoadCfgInfo(const char* pszPath) {
    char szCmd[UPDATE_PATH_LEN];
    if (!text::Format(szCmd, sizeof(szCmd), "loadtools %s CfgInfo", pszPath)) return -1;
    if (!Exists(pszPath)) return 0;
    UPDATE_LOG_FILE("%s\n", szCmd);
    return UPDATE_StoreCmd(szCmd);
}
