#include "bootenv/env.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "common/fixed_text.h"
#include "common/page_buffer.h"
#include "foundation/log.h"
#include "foundation/run_context.h"
#include "package/version_source.h"

namespace {

// How many of ulLen bytes from ulPos lie before the next multiple of ulUnit.
uint32_t ChunkToBoundary(uint32_t ulPos, uint32_t ulUnit, uint32_t ulLen) {
    uint32_t ulToBoundary = ulUnit - ulPos % ulUnit;
    return ulLen < ulToBoundary ? ulLen : ulToBoundary;
}

// The two strings the gate keeps for this decision.
static_assert(UPDATE_ENV_VERSION_LEN == UPDATE_RUN_VERSION_LEN, "the run keeps whole version texts");

constexpr const char* kEnvFamilies[] = {"KXLPM512T204C07", "HXLPM512T206C15"};
constexpr std::size_t kEnvFamilyLen = 15;
constexpr const char* kExcludedBoards[] = {"DVQ-H550-J08+48-Z", "DVQ-H550-J08+96-Z"};
constexpr std::size_t kBoardCompareLen = 19;

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Byte-wise comparison, in strncmp order, of the two characters at uPos of
// pszText with the two characters of pszWith. A position past the end of
// pszText reads as NUL, so a short version compares below any digits.
int CompareTwo(const char* pszText, std::size_t uPos, const char* pszWith) {
    std::size_t uLen = std::strlen(pszText);
    for (std::size_t i = 0; i < 2; ++i) {
        std::size_t uAt = uPos + i;
        unsigned char a = uAt < uLen ? static_cast<unsigned char>(pszText[uAt]) : '\0';
        unsigned char b = static_cast<unsigned char>(pszWith[i]);
        if (a != b) return a < b ? -1 : 1;
        if (a == '\0') return 0;
    }
    return 0;
}

const char* OrEmpty(const char* psz) { return psz ? psz : ""; }

// Erases, writes and reads back one copy. 0, or the failing step's result.
int RewriteCopy(UPDATE_EnvFlash& stFlash, const uint8_t* pucArea, uint32_t ulSize, const char* pszName) {
    const UPDATE_ENV_REWRITE_S stDone = UPDATE_EnvRewriteCopy(stFlash, pucArea, ulSize);
    switch (stDone.eStep) {
        case UPDATE_EnvRewriteStep::kDone:
            break;
        case UPDATE_EnvRewriteStep::kErase:
            UPDATE_LOG("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", pszName, 0u, ulSize,
                       stDone.iRet);
            break;
        case UPDATE_EnvRewriteStep::kSeek:
            UPDATE_LOG("Failed to opt file postion\n");
            break;
        case UPDATE_EnvRewriteStep::kWrite:
            UPDATE_LOG("Failed to wirte bakenv");
            break;
        case UPDATE_EnvRewriteStep::kVerify:
            UPDATE_LOG("%s Failed to verify flash\n", pszName);
            break;
    }
    return stDone.iRet;
}

uint32_t Le32(const uint8_t* puc) {
    return static_cast<uint32_t>(puc[0]) | (static_cast<uint32_t>(puc[1]) << 8) |
           (static_cast<uint32_t>(puc[2]) << 16) | (static_cast<uint32_t>(puc[3]) << 24);
}

constexpr uint32_t kSizeSteps = UPDATE_ENV_BUF_SIZE / UPDATE_ENV_SIZE_STEP;
static_assert(UPDATE_ENV_BUF_SIZE % UPDATE_ENV_SIZE_STEP == 0, "every step fits the buffers");
static_assert(UPDATE_ENV_SIZE_NEW % UPDATE_ENV_SIZE_STEP == 0 && UPDATE_ENV_SIZE_OLD % UPDATE_ENV_SIZE_STEP == 0,
              "the refresh's sizes are steps too");

// Follows the CRC of an area as its bytes come in (from byte 4 on, at most
// UPDATE_ENV_BUF_SIZE in all) and notes at which sizes it matches the stored one.
class SizeProbe {
public:
    explicit SizeProbe(const uint8_t* pucStoredCrc) : m_ulStored(Le32(pucStoredCrc)) {}

    void Feed(const uint8_t* pucData, uint32_t ulLen) {
        while (ulLen > 0 && m_ulAt < UPDATE_ENV_BUF_SIZE) {
            uint32_t ulPart = ChunkToBoundary(m_ulAt, UPDATE_ENV_SIZE_STEP, ulLen);
            m_ulCrc = UPDATE_EnvCrc32(m_ulCrc, pucData, ulPart);
            m_ulAt += ulPart;
            pucData += ulPart;
            ulLen -= ulPart;
            if (m_ulAt % UPDATE_ENV_SIZE_STEP == 0) m_abMatch[m_ulAt / UPDATE_ENV_SIZE_STEP] = m_ulCrc == m_ulStored;
        }
    }
    // The refresh's two sizes first, then the smallest step that matches.
    uint32_t Result() const {
        for (uint32_t ulSize : {UPDATE_ENV_SIZE_NEW, UPDATE_ENV_SIZE_OLD}) {
            if (m_abMatch[ulSize / UPDATE_ENV_SIZE_STEP]) return ulSize;
        }
        for (uint32_t i = 1; i <= kSizeSteps; ++i) {
            if (m_abMatch[i]) return i * UPDATE_ENV_SIZE_STEP;
        }
        return 0;
    }

private:
    uint32_t m_ulStored;
    uint32_t m_ulCrc = 0;
    uint32_t m_ulAt = UPDATE_ENV_CRC_LEN;
    bool m_abMatch[kSizeSteps + 1] = {};
};

}  // namespace

int64_t UPDATE_EnvReadFull(UPDATE_EnvFlash& stFlash, uint8_t* pucBuf, uint32_t ulLen) {
    uint32_t ulDone = 0;
    while (ulDone < ulLen) {
        int n = stFlash.Read(pucBuf + ulDone, ulLen - ulDone);
        if (n < 0) return -1;
        if (n == 0) break;
        ulDone += static_cast<uint32_t>(n);
    }
    return ulDone;
}

int UPDATE_EnvWriteFull(UPDATE_EnvFlash& stFlash, const uint8_t* pucBuf, uint32_t ulLen) {
    uint32_t ulDone = 0;
    while (ulDone < ulLen) {
        int n = stFlash.Write(pucBuf + ulDone, ulLen - ulDone);
        if (n < 0) return n;
        if (n == 0) return -1;
        ulDone += static_cast<uint32_t>(n);
    }
    return 0;
}

bool UPDATE_EnvVerifyCopy(UPDATE_EnvFlash& stFlash, const uint8_t* pucExpected, uint32_t ulLen) {
    if (stFlash.SeekStart() != 0) return false;
    uint8_t aucChunk[4096];
    for (uint32_t ulDone = 0; ulDone < ulLen;) {
        uint32_t ulPart = ulLen - ulDone < sizeof(aucChunk) ? ulLen - ulDone : sizeof(aucChunk);
        if (UPDATE_EnvReadFull(stFlash, aucChunk, ulPart) != ulPart) return false;
        if (std::memcmp(aucChunk, pucExpected + ulDone, ulPart) != 0) return false;
        ulDone += ulPart;
    }
    return true;
}

UPDATE_ENV_REWRITE_S UPDATE_EnvRewriteCopy(UPDATE_EnvFlash& stFlash, const uint8_t* pucArea, uint32_t ulSize) {
    int iRet = stFlash.Erase(FLASH_ERASE_INFO_S{0, ulSize});
    if (iRet != 0) return {UPDATE_EnvRewriteStep::kErase, iRet};
    iRet = stFlash.SeekStart();
    if (iRet != 0) return {UPDATE_EnvRewriteStep::kSeek, iRet};
    iRet = UPDATE_EnvWriteFull(stFlash, pucArea, ulSize);
    if (iRet != 0) return {UPDATE_EnvRewriteStep::kWrite, iRet};
    if (!UPDATE_EnvVerifyCopy(stFlash, pucArea, ulSize)) return {UPDATE_EnvRewriteStep::kVerify, -1};
    return {UPDATE_EnvRewriteStep::kDone, 0};
}

void UPDATE_EnvStoreCrc(uint8_t* pucArea, uint32_t ulSize) {
    uint32_t ulCrc = UPDATE_EnvCrc32(0, pucArea + UPDATE_ENV_CRC_LEN, ulSize - UPDATE_ENV_CRC_LEN);
    for (uint32_t i = 0; i < UPDATE_ENV_CRC_LEN; ++i) pucArea[i] = static_cast<uint8_t>(ulCrc >> (8 * i));
}

uint32_t UPDATE_EnvValidSize(const uint8_t* pucArea, uint32_t ulLen) {
    if (ulLen > UPDATE_ENV_BUF_SIZE) ulLen = UPDATE_ENV_BUF_SIZE;
    if (ulLen <= UPDATE_ENV_CRC_LEN) return 0;
    SizeProbe stProbe(pucArea);
    stProbe.Feed(pucArea + UPDATE_ENV_CRC_LEN, ulLen - UPDATE_ENV_CRC_LEN);
    return stProbe.Result();
}

uint32_t UPDATE_EnvValidSizeOnFlash(UPDATE_EnvFlash& stFlash) {
    uint8_t aucChunk[4096];
    if (stFlash.SeekStart() != 0 || UPDATE_EnvReadFull(stFlash, aucChunk, UPDATE_ENV_CRC_LEN) != UPDATE_ENV_CRC_LEN) {
        return 0;
    }
    SizeProbe stProbe(aucChunk);
    for (uint32_t ulAt = UPDATE_ENV_CRC_LEN; ulAt < UPDATE_ENV_BUF_SIZE;) {
        uint32_t ulPart = UPDATE_ENV_BUF_SIZE - ulAt < sizeof(aucChunk) ? UPDATE_ENV_BUF_SIZE - ulAt : sizeof(aucChunk);
        int64_t llRead = UPDATE_EnvReadFull(stFlash, aucChunk, ulPart);
        if (llRead < 0) return 0;
        stProbe.Feed(aucChunk, static_cast<uint32_t>(llRead));
        if (static_cast<uint32_t>(llRead) < ulPart) break;  // the end of the copy's partition
        ulAt += ulPart;
    }
    return stProbe.Result();
}

UPDATE_SkipBadEnvFlash::UPDATE_SkipBadEnvFlash(std::unique_ptr<UPDATE_MtdDevice> pstDev)
    : m_pstOwned(std::move(pstDev)), m_pstDev(m_pstOwned.get()) {
    ScanBlocks();
}

UPDATE_SkipBadEnvFlash::UPDATE_SkipBadEnvFlash(UPDATE_MtdDevice& stDev) : m_pstDev(&stDev) { ScanBlocks(); }

void UPDATE_SkipBadEnvFlash::ScanBlocks() {
    if (!m_pstDev) return;
    uint32_t ulSize = 0;
    UPDATE_MTD_INFO_S stInfo{};
    if (m_pstDev->Info(&stInfo) == 0) {
        m_bMtd = true;
        ulSize = stInfo.ulSize;
        m_ulBlockSize = stInfo.ulEraseSize;
    } else {
        int64_t llEnd = m_pstDev->Length();
        if (llEnd > 0 && static_cast<uint64_t>(llEnd) <= UINT32_MAX) {
            ulSize = m_ulBlockSize = static_cast<uint32_t>(llEnd);
        }
    }
    if (m_ulBlockSize == 0) return;
    uint32_t ulBlocks = ulSize / m_ulBlockSize;
    m_pulGood.reset(new (std::nothrow) uint32_t[ulBlocks + 1]);
    if (!m_pulGood) return;
    for (uint32_t i = 0; i < ulBlocks; ++i) {
        int iBad = IsBad(i * m_ulBlockSize);
        if (iBad < 0) return;
        if (iBad == 0) m_pulGood[m_ulGoodBlocks++] = i * m_ulBlockSize;
    }
    m_bValid = true;
}

int UPDATE_SkipBadEnvFlash::IsBad(uint32_t ulBlockOffset) {
    if (!m_bMtd) return 0;
    int iRet = m_pstDev->BlockIsBad(ulBlockOffset);
    if (iRet < 0 && errno == EOPNOTSUPP) return 0;  // NOR and RAM devices have no bad blocks
    return iRet < 0 ? -1 : iRet;
}

uint32_t UPDATE_SkipBadEnvFlash::PartOffset(uint32_t ulAt) const {
    return m_pulGood[ulAt / m_ulBlockSize] + ulAt % m_ulBlockSize;
}

int UPDATE_SkipBadEnvFlash::SeekStart() {
    m_ulPos = 0;
    return 0;
}

int UPDATE_SkipBadEnvFlash::Read(uint8_t* pucBuf, uint32_t ulLen) {
    if (m_ulPos >= Capacity() || ulLen == 0) return 0;
    int n = m_pstDev->ReadAt(PartOffset(m_ulPos), pucBuf, ChunkToBoundary(m_ulPos, m_ulBlockSize, ulLen));
    if (n < 0) return -1;
    m_ulPos += static_cast<uint32_t>(n);
    return n;
}

int UPDATE_SkipBadEnvFlash::Write(const uint8_t* pucBuf, uint32_t ulLen) {
    if (m_ulPos >= Capacity()) return -1;
    if (ulLen == 0) return 0;
    int n = m_pstDev->WriteAt(PartOffset(m_ulPos), pucBuf, ChunkToBoundary(m_ulPos, m_ulBlockSize, ulLen));
    if (n < 0) return -1;
    m_ulPos += static_cast<uint32_t>(n);
    return n;
}

int UPDATE_SkipBadEnvFlash::Erase(const FLASH_ERASE_INFO_S& stRange) {
    uint64_t ullEnd = uint64_t{stRange.ulStart} + stRange.ulLength;
    if (ullEnd > Capacity()) return -1;
    for (uint64_t ullAt = stRange.ulStart - stRange.ulStart % m_ulBlockSize; ullAt < ullEnd; ullAt += m_ulBlockSize) {
        int iRet = m_pstDev->EraseRange(m_pulGood[ullAt / m_ulBlockSize], m_ulBlockSize);
        if (iRet != 0) return iRet;
    }
    return 0;
}

std::unique_ptr<UPDATE_EnvFlash> UPDATE_OpenEnvFlash(const char* pszDev, bool bWrite) {
    std::unique_ptr<UPDATE_MtdDevice> pstDev = UPDATE_OpenMtdDevice(pszDev, bWrite ? O_RDWR | O_SYNC : O_RDONLY);
    if (!pstDev) return nullptr;
    std::unique_ptr<UPDATE_SkipBadEnvFlash> pstFlash(new (std::nothrow) UPDATE_SkipBadEnvFlash(std::move(pstDev)));
    if (!pstFlash || !pstFlash->valid()) return nullptr;
    return pstFlash;
}

void UPDATE_KeepEnvVersions(const char* pszLocalInnerVersion, const char* pszImagePubVersion) {
    UPDATE_RUN_VERSIONS_S& stVersions = UPDATE_Run().stVersions;
    std::memset(stVersions.szEnvInner, 0, sizeof(stVersions.szEnvInner));
    std::memset(stVersions.szEnvImagePub, 0, sizeof(stVersions.szEnvImagePub));
    text::Copy(stVersions.szEnvInner, OrEmpty(pszLocalInnerVersion));
    text::Copy(stVersions.szEnvImagePub, OrEmpty(pszImagePubVersion));
}

uint32_t UPDATE_EnvCrc32(uint32_t ulCrc, const uint8_t* pucBuf, uint32_t ulLen) {
    ulCrc = ~ulCrc;
    for (uint32_t i = 0; i < ulLen; ++i) ulCrc = (ulCrc >> 8) ^ kCrcTable[(ulCrc ^ pucBuf[i]) & 0xFFu];
    return ~ulCrc;
}

int UPDATE_IsNewEnvImage(const char* pszImagePubVersion) {
    const char* psz = OrEmpty(pszImagePubVersion);
    int iMajor = CompareTwo(psz, 3, "22");
    if (iMajor > 0) return 1;
    return iMajor == 0 && CompareTwo(psz, 6, "15") >= 0 ? 1 : 0;
}

uint32_t UPDATE_EnvSize(const char* pszImagePubVersion) {
    return UPDATE_IsNewEnvImage(pszImagePubVersion) ? UPDATE_ENV_SIZE_NEW : UPDATE_ENV_SIZE_OLD;
}

int UPDATE_DecideEnvUpdate(const char* pszInnerVersion, const char* pszBoardType,
                           const char* pszImagePubVersion, const char* pszUbootRev) {
    const char* pszInner = OrEmpty(pszInnerVersion);
    bool bFamily = false;
    for (const char* pszFamily : kEnvFamilies) {
        if (std::strncmp(pszInner, pszFamily, kEnvFamilyLen) == 0) bFamily = true;
    }
    if (!bFamily) return 0;

    for (const char* pszBoard : kExcludedBoards) {
        if (std::strncmp(OrEmpty(pszBoardType), pszBoard, kBoardCompareLen) == 0) return 0;
    }

    if (!UPDATE_IsNewEnvImage(pszImagePubVersion)) {
        UPDATE_LOG("Image need to update env\n");
        return 1;
    }
    if (CompareTwo(OrEmpty(pszUbootRev), 2, "58") < 0) {
        UPDATE_LOG("Local need to update env\n");
        return 1;
    }
    return 0;
}

int UPDATE_NeedUpdateEnv() {
    char szUbootRev[UPDATE_VERSION_LEN] = {};
    char szBoardType[UPDATE_VERSION_LEN] = {};
    (void)UPDATE_GetUbootRev(szUbootRev);
    (void)UPDATE_GetBoardType(szBoardType);
    return UPDATE_DecideEnvUpdate(UPDATE_Run().stVersions.szEnvInner, szBoardType, UPDATE_Run().stVersions.szEnvImagePub, szUbootRev);
}

int UPDATE_RefreshEnvCopies(UPDATE_EnvFlash& stEnv, UPDATE_EnvFlash& stBakEnv, uint32_t ulSize,
                            uint8_t* pucEnv, uint8_t* pucBakEnv) {
    if (ulSize <= UPDATE_ENV_CRC_LEN || ulSize > UPDATE_ENV_BUF_SIZE) return -1;
    std::memset(pucEnv, 0, ulSize);
    std::memset(pucBakEnv, 0, ulSize);
    bool bEnvValid = UPDATE_EnvValidSizeOnFlash(stEnv) != 0;
    bool bBakValid = UPDATE_EnvValidSizeOnFlash(stBakEnv) != 0;

    // A copy shorter than the area cannot carry a CRC over it: nothing is
    // erased then.
    if (stEnv.SeekStart() != 0 || UPDATE_EnvReadFull(stEnv, pucEnv, ulSize) != ulSize) {
        UPDATE_LOG("Env Failed to read flash\n");
        return -1;
    }
    if (stBakEnv.SeekStart() != 0 || UPDATE_EnvReadFull(stBakEnv, pucBakEnv, ulSize) != ulSize) {
        UPDATE_LOG("BakEnv Failed to read flash\n");
        return -1;
    }
    int iRet = stEnv.SeekStart();
    if (iRet == 0) iRet = stBakEnv.SeekStart();
    if (iRet != 0) {
        UPDATE_LOG("Failed to opt file postion\n");
        return iRet;
    }

    UPDATE_EnvStoreCrc(pucEnv, ulSize);
    UPDATE_EnvStoreCrc(pucBakEnv, ulSize);

    // One copy at a time: the backup keeps its old bytes until the
    // environment has been read back intact. A copy whose CRC is valid over
    // neither size next to one that is valid holds no environment (an
    // update cut while it was rewritten, or never written): a new CRC would
    // make the boot loader read those bytes instead of the valid copy.
    if (bEnvValid || !bBakValid) {
        iRet = RewriteCopy(stEnv, pucEnv, ulSize, "Env");
        if (iRet != 0) return iRet;
    } else {
        UPDATE_LOG_FILE("Env holds no valid environment, left as it is\n");
    }
    if (bBakValid || !bEnvValid) return RewriteCopy(stBakEnv, pucBakEnv, ulSize, "BakEnv");
    UPDATE_LOG_FILE("BakEnv holds no valid environment, left as it is\n");
    return 0;
}

int UPDATE_RefreshEnv() {
    uint32_t ulSize = UPDATE_EnvSize(UPDATE_Run().stVersions.szEnvImagePub);

    PageBuffer pucEnv(UPDATE_ENV_BUF_SIZE);
    if (!pucEnv) {
        UPDATE_LOG("malloc environment failed.\n");
        return -1;
    }
    PageBuffer pucBakEnv(UPDATE_ENV_BUF_SIZE);
    if (!pucBakEnv) {
        UPDATE_LOG("malloc environment_bak failed.\n");
        return -1;
    }

    std::unique_ptr<UPDATE_EnvFlash> pstEnv = UPDATE_OpenEnvFlash(UPDATE_ENV_DEV, true);
    if (!pstEnv) {
        UPDATE_LOG("Failed to open /dev/mtd2\n");
        return -1;
    }
    std::unique_ptr<UPDATE_EnvFlash> pstBakEnv = UPDATE_OpenEnvFlash(UPDATE_BAKENV_DEV, true);
    if (!pstBakEnv) {
        UPDATE_LOG("Failed to open /dev/mtd7\n");
        return -1;
    }
    return UPDATE_RefreshEnvCopies(*pstEnv, *pstBakEnv, ulSize, pucEnv.data(), pucBakEnv.data());
}
