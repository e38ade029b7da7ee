#include "package/version_floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "build_config.h"
#include "common/unique_fd.h"
#include "foundation/log.h"
#include "package/ver_cmp.h"

namespace {

// The type characters that name a line, and the value characters before the
// customer segment's.
constexpr std::size_t kLineChars = 2;
constexpr std::size_t kFloorValueChars = 7;
// A floor file holds one short line; anything longer is not one.
constexpr std::size_t kMaxFloorFileSize = 256;

struct Decoded {
    char szValue[VER_VALUE_LEN + 1];
    char szType[VER_TYPE_LEN + 1];
};

// A version ending in "T" passes the gate whatever it is, and the decoder
// reads "R0116C00T" as a customer segment "00T": for the floor it is no
// version at all.
bool Decode(const char* pszVersion, Decoded* pstOut) {
    // The decoder reads up to 16 positions: give it a zero-filled buffer.
    char szVersion[PACK_PUB_VERSION_LEN + 1] = {};
    const std::size_t ulLen = std::strlen(pszVersion);
    if (ulLen > PACK_PUB_VERSION_LEN || (ulLen > 0 && pszVersion[ulLen - 1] == 'T')) return false;
    std::memcpy(szVersion, pszVersion, ulLen);
    std::memset(pstOut, 0, sizeof(*pstOut));
    int iC = 0;
    return szVersion[0] != '\0' && UPDATE_ParseVersion(szVersion, pstOut->szValue, pstOut->szType, &iC) == 1;
}

int Refuse(const char* pszFormat, const char* pszA, const char* pszB) {
    UPDATE_LOG(pszFormat, pszA, pszB);
    return UPDATE_FLOOR_REFUSED;
}

}  // namespace

UPDATE_FLOOR_RESULT_E UPDATE_CompareFloor(const char* pszPubVersion, const char* pszFloor) {
    Decoded stFloor;
    Decoded stPkg;
    if (!Decode(pszFloor, &stFloor)) return UPDATE_FLOOR_BAD_FLOOR;
    if (!Decode(pszPubVersion, &stPkg)) return UPDATE_FLOOR_BAD_VERSION;
    if (std::strncmp(stPkg.szType, stFloor.szType, kLineChars) != 0) return UPDATE_FLOOR_OTHER_LINE;
    return std::strncmp(stPkg.szValue, stFloor.szValue, kFloorValueChars) < 0 ? UPDATE_FLOOR_BELOW : UPDATE_FLOOR_OK;
}

UPDATE_FLOOR_FILE_E UPDATE_ReadFloorFile(const char* pszPath, std::string* pFloor, UPDATE_FAULT_S* pstFault) {
    pstFault->Clear();
    const auto Broken = [pstFault](const char* pszReason) {
        pstFault->Set(UPDATE_FLOOR_REFUSED, "%s", pszReason);
        return UPDATE_FLOOR_FILE_BROKEN;
    };
    UniqueFd fd(::open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return UPDATE_FLOOR_FILE_NONE;
        return Broken(std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Broken("not a regular file");
    char szText[kMaxFloorFileSize + 1] = {};
    std::size_t ulDone = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), szText + ulDone, sizeof(szText) - 1 - ulDone);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Broken(std::strerror(errno));
        if (n == 0) break;
        ulDone += static_cast<std::size_t>(n);
        if (ulDone == sizeof(szText) - 1) return Broken("longer than one version");
    }
    std::string text(szText, ulDone);
    std::size_t ulEnd = text.find_last_not_of(" \t\r\n");
    text.resize(ulEnd == std::string::npos ? 0 : ulEnd + 1);
    bool bOneWord = !text.empty() && text.find_first_of(" \t\r\n") == std::string::npos &&
                    text.find('\0') == std::string::npos;
    Decoded stFloor;
    if (!bOneWord || !Decode(text.c_str(), &stFloor)) return Broken("it does not hold one valid version");
    *pFloor = text;
    return UPDATE_FLOOR_FILE_READ;
}

int UPDATE_CheckVersionFloorAt(const char* pszVersionInfo, const char* pszFloorFile) {
    std::string floor;
    UPDATE_FAULT_S stFault;
    switch (UPDATE_ReadFloorFile(pszFloorFile, &floor, &stFault)) {
        case UPDATE_FLOOR_FILE_NONE: return 0;
        case UPDATE_FLOOR_FILE_BROKEN:
            stFault.AddContext("version floor: %s cannot be used", pszFloorFile);
            UPDATE_LOG("%s, refused.\n", stFault.Text());
            return stFault.lCode;
        case UPDATE_FLOOR_FILE_READ: break;
    }
    char szVersion[PACK_VERSION_INFO_LEN + 1] = {};
    std::memcpy(szVersion, pszVersionInfo, strnlen(pszVersionInfo, PACK_VERSION_INFO_LEN));
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_SplitVersionInfo(szVersion, &stFields);
    const char* pszPub = stFields.szPubVersion;
    switch (UPDATE_CompareFloor(pszPub, floor.c_str())) {
        case UPDATE_FLOOR_OK:
            UPDATE_LOG_FILE("version floor: package version %s, minimum version %s\n", pszPub, floor.c_str());
            return 0;
        case UPDATE_FLOOR_BELOW:
            return Refuse("version floor: package version %s is below the minimum version %s, refused.\n", pszPub,
                          floor.c_str());
        case UPDATE_FLOOR_OTHER_LINE:
            return Refuse("version floor: package version %s is of another line than the minimum version %s, "
                          "refused.\n",
                          pszPub, floor.c_str());
        case UPDATE_FLOOR_BAD_VERSION:
        case UPDATE_FLOOR_BAD_FLOOR:
            break;
    }
    return Refuse("version floor: package version \"%s\" is no valid version (minimum version %s), refused.\n", pszPub,
                  floor.c_str());
}

int UPDATE_CheckVersionFloor(const char* pszVersionInfo) {
    return UPDATE_CheckVersionFloorAt(pszVersionInfo, UPDATE_BUILD_MIN_VERSION_FILE);
}
