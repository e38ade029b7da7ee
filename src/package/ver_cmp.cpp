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

int UPDATE_CompareVersion(const char* pszImgVersion, const char* pszBoardVersion) {
    if (!pszImgVersion || !pszBoardVersion) return -1;

    std::size_t ulImgLen = std::strlen(pszImgVersion);
    std::size_t ulBoardLen = std::strlen(pszBoardVersion);
    if ((ulImgLen > 0 && pszImgVersion[ulImgLen - 1] == 'T') ||
        (ulBoardLen > 0 && pszBoardVersion[ulBoardLen - 1] == 'T')) {
        return 1;
    }

    char szImgValue[VER_VALUE_LEN + 1];
    char szImgType[VER_TYPE_LEN + 1];
    int iImgC = 0;
    if (UPDATE_ParseVersion(pszImgVersion, szImgValue, szImgType, &iImgC) != 1) {
        UPDATE_LOG("Invalid img version %s\n", pszImgVersion);
        return 0;
    }
    char szBoardValue[VER_VALUE_LEN + 1];
    char szBoardType[VER_TYPE_LEN + 1];
    int iBoardC = 0;
    if (UPDATE_ParseVersion(pszBoardVersion, szBoardValue, szBoardType, &iBoardC) != 1) {
        UPDATE_LOG("Invalid board version %s\n", pszBoardVersion);
        return 0;
    }
    UPDATE_LOG("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)\n",
               pszImgVersion, szImgType, szImgValue, iImgC, pszBoardVersion, szBoardType, szBoardValue,
               iBoardC);

    // Boards below 41600, and customised boards offered an image without
    // customisation, are compared without the customer characters.
    std::size_t ulTypeWidth = VER_TYPE_LEN;
    std::size_t ulValueWidth = VER_VALUE_LEN;
    if (std::strcmp(szBoardValue, "41600") < 0 || (iImgC != iBoardC && iBoardC == 1)) {
        ulTypeWidth = 2;
        ulValueWidth = 7;
    }
    if (std::strncmp(szImgType, szBoardType, ulTypeWidth) != 0) return -1;
    int iCmp = std::strncmp(szImgValue, szBoardValue, ulValueWidth);
    if (iCmp > 0) return 1;
    if (iCmp < 0) return -1;
    return 0;
}
