#include "package/ver_cmp.h"

#include <cstring>

#include "foundation/log.h"

#undef UPDATE_LOG_MODULE
#define UPDATE_LOG_MODULE "ver_cmp"

namespace {

// The highest position the grammar reads.
constexpr std::size_t kMaxPos = 16;

// A version read position by position; positions beyond its end read as NUL,
// whatever buffer holds it.
class VersionText {
public:
    explicit VersionText(const char* psz) : m_psz(psz), m_len(strnlen(psz, kMaxPos + 1)) {}
    char At(std::size_t pos) const { return pos < m_len ? m_psz[pos] : '\0'; }
    // Copies the n characters from pos into dst, NULs included.
    void CopyTo(char* dst, std::size_t pos, std::size_t n) const {
        for (std::size_t i = 0; i < n; ++i) dst[i] = At(pos + i);
    }

private:
    const char* m_psz;
    std::size_t m_len;
};

char StageDigit(char cStage) {
    switch (cStage) {
        case 'D': return '0';
        case 'A': return '1';
        case 'T': return '2';
        case 'C': return '3';
        case 'B':
        case 'R': return '4';
        case 'E':
        case 'F': return '5';
        default: return '\0';
    }
}

// A "C" segment from pos: three customer characters into Type[2..4], two
// characters into Value[7..8].
void TakeCustomer(const VersionText& ver, std::size_t pos, char* pszValue, char* pszType) {
    ver.CopyTo(pszType + 2, pos, 3);
    ver.CopyTo(pszValue + 7, pos + 3, 2);
}

// An "L" segment from pos: two characters into Value[5..6], then the end or a
// "C" segment. A customer after "L" leaves C at 0. Returns 1 when valid.
int TakeLSegment(const VersionText& ver, std::size_t pos, char* pszValue, char* pszType) {
    ver.CopyTo(pszValue + 5, pos, 2);
    if (ver.At(pos + 2) == '\0') return 1;
    if (ver.At(pos + 2) != 'C') return 0;
    TakeCustomer(ver, pos + 3, pszValue, pszType);
    return 1;
}

// What may follow the version or its "P" segment at pos: nothing, a "C"
// segment (C becomes 1) or an "L" segment. Returns 1 when valid.
int TakeTail(const VersionText& ver, std::size_t pos, char* pszValue, char* pszType, int* piC) {
    switch (ver.At(pos)) {
        case '\0':
            return 1;
        case 'C':
            TakeCustomer(ver, pos + 1, pszValue, pszType);
            *piC = 1;
            return 1;
        case 'L':
            return TakeLSegment(ver, pos + 1, pszValue, pszType);
        default:
            return 0;
    }
}

}  // namespace

int UPDATE_ParseVersion(const char* pszVersion, char* pszValue, char* pszType, int* piC) {
    std::memset(pszValue, '0', VER_VALUE_LEN);
    pszValue[VER_VALUE_LEN] = '\0';
    std::memset(pszType, '0', VER_TYPE_LEN);
    pszType[VER_TYPE_LEN] = '\0';

    VersionText ver(pszVersion);
    char cStage = StageDigit(ver.At(0));
    if (cStage == '\0') return 0;
    pszValue[0] = cStage;
    ver.CopyTo(pszType, 1, 2);
    ver.CopyTo(pszValue + 1, 3, 2);

    if (ver.At(5) == 'P') {
        ver.CopyTo(pszValue + 3, 6, 2);
        return TakeTail(ver, 8, pszValue, pszType, piC);
    }
    return TakeTail(ver, 5, pszValue, pszType, piC);
}

namespace {

bool EndsInT(const char* pszVersion) {
    std::size_t ulLen = std::strlen(pszVersion);
    return ulLen > 0 && pszVersion[ulLen - 1] == 'T';
}

struct DecodedVersion {
    char szValue[VER_VALUE_LEN + 1];
    char szType[VER_TYPE_LEN + 1];
    int iC = 0;
};

// Decodes the version, or logs it as the invalid pszWhose version.
bool Decode(const char* pszVersion, const char* pszWhose, DecodedVersion* pstOut) {
    if (UPDATE_ParseVersion(pszVersion, pstOut->szValue, pstOut->szType, &pstOut->iC) == 1) return true;
    UPDATE_LOG("Invalid %s version %s\n", pszWhose, pszVersion);
    return false;
}

}  // namespace

int UPDATE_CompareVersion(const char* pszImgVersion, const char* pszBoardVersion) {
    if (!pszImgVersion || !pszBoardVersion) return -1;

    if (EndsInT(pszImgVersion) || EndsInT(pszBoardVersion)) return 1;

    DecodedVersion stImg;
    if (!Decode(pszImgVersion, "img", &stImg)) return 0;
    DecodedVersion stBoard;
    if (!Decode(pszBoardVersion, "board", &stBoard)) return 0;
    UPDATE_LOG("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)\n",
               pszImgVersion, stImg.szType, stImg.szValue, stImg.iC, pszBoardVersion, stBoard.szType,
               stBoard.szValue, stBoard.iC);

    // Boards below 41600, and customised boards offered an image without
    // customisation, are compared without the customer characters.
    std::size_t ulTypeWidth = VER_TYPE_LEN;
    std::size_t ulValueWidth = VER_VALUE_LEN;
    if (std::strcmp(stBoard.szValue, "41600") < 0 || (stImg.iC != stBoard.iC && stBoard.iC == 1)) {
        ulTypeWidth = 2;
        ulValueWidth = 7;
    }
    if (std::strncmp(stImg.szType, stBoard.szType, ulTypeWidth) != 0) return -1;
    int iCmp = std::strncmp(stImg.szValue, stBoard.szValue, ulValueWidth);
    if (iCmp > 0) return 1;
    if (iCmp < 0) return -1;
    return 0;
}
