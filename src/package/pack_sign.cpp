#include "package/pack_sign.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/page_buffer.h"
#include "common/read_through.h"
#include "common/unique_fd.h"
#include "foundation/log.h"

namespace {

// A key file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxKeyFileSize = 16 * 1024;
// DER SubjectPublicKeyInfo of a P-256 key is 91 bytes.
constexpr std::size_t kPubDerMax = 256;

std::string MbedError(int iRet) {
    char szText[128] = {};
    mbedtls_strerror(iRet, szText, sizeof(szText));
    return szText;
}

// The whole file with a NUL after it, as the PEM parser wants it.
bool ReadKeyFile(const char* pszPath, std::vector<unsigned char>* pBytes, std::string* pError) {
    // Non-blocking: a FIFO planted under a key's name must not hang the run.
    UniqueFd fd(::open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        *pError = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxKeyFileSize) {
        *pError = "not a key file";
        return false;
    }
    pBytes->assign(static_cast<std::size_t>(st.st_size) + 1, 0);
    std::size_t ulDone = 0;
    while (ulDone < pBytes->size() - 1) {
        ssize_t n = ::read(fd.get(), pBytes->data() + ulDone, pBytes->size() - 1 - ulDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *pError = n < 0 ? std::strerror(errno) : "file shrank while read";
            return false;
        }
        ulDone += static_cast<std::size_t>(n);
    }
    return true;
}

// The order n of the P-256 group, big-endian.
constexpr uint32_t kScalarLen = 32;
constexpr uint8_t kP256Order[kScalarLen] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51,
};
constexpr uint8_t kDerSequence = 0x30;
constexpr uint8_t kDerInteger = 0x02;
constexpr uint8_t kDerShortLenMax = 0x7F;

// The two integers of a signature as 32-byte big-endian numbers.
struct SigScalars {
    uint8_t aucR[kScalarLen];
    uint8_t aucS[kScalarLen];
};

// One DER INTEGER at *pulAt in the ulLen bytes of puc, in its shortest
// form, positive, at most 32 bytes of value; *pulAt moves past it.
bool ReadDerScalar(const uint8_t* puc, std::size_t ulLen, std::size_t* pulAt, uint8_t* pucOut) {
    std::size_t at = *pulAt;
    if (ulLen - at < 2 || puc[at] != kDerInteger) return false;
    const std::size_t ulIntLen = puc[at + 1];
    at += 2;
    if (ulIntLen == 0 || ulIntLen > kDerShortLenMax || ulIntLen > ulLen - at) return false;
    const uint8_t* pucValue = puc + at;
    if (pucValue[0] & 0x80) return false;  // negative
    std::size_t ulValueLen = ulIntLen;
    if (pucValue[0] == 0) {
        // A leading zero only where the next byte would read as a sign.
        if (ulIntLen == 1 || !(pucValue[1] & 0x80)) return false;
        ++pucValue;
        --ulValueLen;
    }
    if (ulValueLen > kScalarLen) return false;
    std::memset(pucOut, 0, kScalarLen);
    std::memcpy(pucOut + kScalarLen - ulValueLen, pucValue, ulValueLen);
    *pulAt = at + ulIntLen;
    return true;
}

// SEQUENCE { INTEGER r, INTEGER s } filling the ulLen bytes exactly.
bool ReadDerSignature(const uint8_t* puc, std::size_t ulLen, SigScalars* pstOut) {
    if (ulLen < 2 || puc[0] != kDerSequence || puc[1] > kDerShortLenMax || puc[1] != ulLen - 2) return false;
    std::size_t at = 2;
    return ReadDerScalar(puc, ulLen, &at, pstOut->aucR) && ReadDerScalar(puc, ulLen, &at, pstOut->aucS) &&
           at == ulLen;
}

std::size_t PutDerScalar(const uint8_t* pucValue, uint8_t* pucOut) {
    std::size_t ulSkip = 0;
    while (ulSkip < kScalarLen - 1 && pucValue[ulSkip] == 0) ++ulSkip;
    const bool bPad = (pucValue[ulSkip] & 0x80) != 0;
    const std::size_t ulIntLen = kScalarLen - ulSkip + (bPad ? 1 : 0);
    pucOut[0] = kDerInteger;
    pucOut[1] = static_cast<uint8_t>(ulIntLen);
    if (bPad) pucOut[2] = 0;
    std::memcpy(pucOut + 2 + (bPad ? 1 : 0), pucValue + ulSkip, kScalarLen - ulSkip);
    return 2 + ulIntLen;
}

// The shortest DER of the two integers; its length (at most 72).
std::size_t WriteDerSignature(const SigScalars& stSig, uint8_t* pucOut) {
    std::size_t ulLen = 2;
    ulLen += PutDerScalar(stSig.aucR, pucOut + ulLen);
    ulLen += PutDerScalar(stSig.aucS, pucOut + ulLen);
    pucOut[0] = kDerSequence;
    pucOut[1] = static_cast<uint8_t>(ulLen - 2);
    return ulLen;
}

bool IsZero(const uint8_t* puc, std::size_t n) {
    return std::all_of(puc, puc + n, [](uint8_t c) { return c == 0; });
}

// 1 <= v <= n-1.
bool InScalarRange(const uint8_t* pucValue) {
    return !IsZero(pucValue, kScalarLen) && std::memcmp(pucValue, kP256Order, kScalarLen) < 0;
}

// n - v for 1 <= v <= n-1.
void NegateScalar(const uint8_t* pucValue, uint8_t* pucOut) {
    unsigned uBorrow = 0;
    for (std::size_t i = kScalarLen; i-- > 0;) {
        const unsigned uDiff = 0x100u + kP256Order[i] - pucValue[i] - uBorrow;
        pucOut[i] = static_cast<uint8_t>(uDiff);
        uBorrow = uDiff < 0x100u ? 1 : 0;
    }
}

// s <= n/2, that is s <= n - s (n is odd).
bool IsLowScalar(const uint8_t* pucValue) {
    uint8_t aucNeg[kScalarLen];
    NegateScalar(pucValue, aucNeg);
    return std::memcmp(pucValue, aucNeg, kScalarLen) <= 0;
}

bool HasPemSuffix(const char* pszName) {
    std::size_t n = std::strlen(pszName);
    return pszName[0] != '.' && n > 4 && std::strcmp(pszName + n - 4, ".pem") == 0;
}

std::string JoinPath(const std::string& dir, const char* pszName) {
    if (!dir.empty() && dir.back() == '/') return dir + pszName;
    return dir + "/" + pszName;
}

int Refuse(const char* pszBinFile, const std::string& reason) {
    UPDATE_LOG("signature check: %s %s, refused.\n", pszBinFile, reason.c_str());
    return UPDATE_SIGN_REFUSED;
}

std::string TrustDirFault(const char* pszTrustDir, const char* pszError) {
    return std::string("the trusted keys in ") + pszTrustDir + " cannot be read: " + pszError;
}

// Every entry of the directory but "." and "..", in name order, whatever its
// name and type.
bool ListKeyEntries(const char* pszTrustDir, std::vector<std::string>* pNames, std::string* pError) {
    DIR* pDir = ::opendir(pszTrustDir);
    if (!pDir) {
        *pError = TrustDirFault(pszTrustDir, std::strerror(errno));
        return false;
    }
    errno = 0;
    while (dirent* pEntry = ::readdir(pDir)) {
        if (std::strcmp(pEntry->d_name, ".") != 0 && std::strcmp(pEntry->d_name, "..") != 0) {
            pNames->push_back(pEntry->d_name);
        }
        errno = 0;
    }
    int iErr = errno;
    ::closedir(pDir);
    if (iErr != 0) {
        *pError = TrustDirFault(pszTrustDir, std::strerror(iErr));
        return false;
    }
    std::sort(pNames->begin(), pNames->end());
    return true;
}

}  // namespace

PACK_SIGN_STATE_E UPDATE_ReadSignBlock(const UPDATE_PACK_HEAD_S& stHead, UPDATE_PACK_SIGN_S* pstSign,
                                       std::size_t ulHeadBytes) {
    if (ulHeadBytes < PACK_SIGN_UNCOVERED_END) return PACK_SIGN_NONE;
    std::memcpy(pstSign, reinterpret_cast<const uint8_t*>(&stHead) + PACK_SIGN_OFFSET, sizeof(*pstSign));
    if (std::memcmp(pstSign->szMagic, PACK_SIGN_MAGIC, PACK_SIGN_MAGIC_LEN) != 0) return PACK_SIGN_NONE;
    if (pstSign->ulSigLen == 0 || pstSign->ulSigLen > PACK_SIGN_MAX_LEN) return PACK_SIGN_MALFORMED;
    return PACK_SIGN_PRESENT;
}

PackDigest::PackDigest() { m_iStatus = UPDATE_Sha256Starts(m_sha.get()); }

void PackDigest::Add(const uint8_t* pucData, uint64_t ullOffset, std::size_t ulLen) {
    const uint64_t ullEnd = ullOffset + ulLen;
    if (ullOffset < PACK_SIGN_UNCOVERED_BEGIN && m_iStatus == 0) {
        uint64_t ullStop = std::min<uint64_t>(ullEnd, PACK_SIGN_UNCOVERED_BEGIN);
        m_iStatus = UPDATE_Sha256Update(m_sha.get(), pucData, static_cast<std::size_t>(ullStop - ullOffset));
    }
    if (ullEnd > PACK_SIGN_UNCOVERED_END && m_iStatus == 0) {
        uint64_t ullStart = std::max<uint64_t>(ullOffset, PACK_SIGN_UNCOVERED_END);
        m_iStatus = UPDATE_Sha256Update(m_sha.get(), pucData + (ullStart - ullOffset),
                                        static_cast<std::size_t>(ullEnd - ullStart));
    }
}

int PackDigest::Finish(uint8_t* pucDigest) {
    if (m_iStatus == 0) m_iStatus = UPDATE_Sha256Finish(m_sha.get(), pucDigest);
    return m_iStatus == 0 ? 0 : -1;
}

int UPDATE_PackDigest(int iFd, uint8_t* pucDigest) {
    PageBuffer buf(PACK_IO_BUF_SIZE);
    if (!buf) return -1;
    PackDigest digest;
    if (ReadThrough(iFd, buf, [&digest](const uint8_t* pucData, uint64_t ullOffset, std::size_t n) {
            digest.Add(pucData, ullOffset, n);
            return true;
        }) < 0) {
        return -1;
    }
    return digest.Finish(pucDigest);
}

bool UPDATE_SignatureCanonical(const UPDATE_PACK_SIGN_S& stSign) {
    if (stSign.ulSigLen == 0 || stSign.ulSigLen > PACK_SIGN_MAX_LEN) return false;
    SigScalars stSig;
    return ReadDerSignature(stSign.aucSig, stSign.ulSigLen, &stSig) && InScalarRange(stSig.aucR) &&
           InScalarRange(stSig.aucS) && IsLowScalar(stSig.aucS) &&
           IsZero(stSign.aucSig + stSign.ulSigLen, PACK_SIGN_MAX_LEN - stSign.ulSigLen);
}

int UPDATE_CanonicalizeSignature(UPDATE_PACK_SIGN_S* pstSign) {
    SigScalars stSig;
    if (pstSign->ulSigLen == 0 || pstSign->ulSigLen > PACK_SIGN_MAX_LEN ||
        !ReadDerSignature(pstSign->aucSig, pstSign->ulSigLen, &stSig) || !InScalarRange(stSig.aucR) ||
        !InScalarRange(stSig.aucS)) {
        return -1;
    }
    if (!IsLowScalar(stSig.aucS)) {
        uint8_t aucNeg[kScalarLen];
        NegateScalar(stSig.aucS, aucNeg);
        std::memcpy(stSig.aucS, aucNeg, kScalarLen);
    }
    std::memset(pstSign->aucSig, 0, sizeof(pstSign->aucSig));
    pstSign->ulSigLen = static_cast<uint32_t>(WriteDerSignature(stSig, pstSign->aucSig));
    return 0;
}

std::string UPDATE_KeyIdText(const uint8_t* pucKeyId) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint32_t i = 0; i < PACK_SIGN_KEY_ID_SHOWN; ++i) {
        out += kHex[pucKeyId[i] >> 4];
        out += kHex[pucKeyId[i] & 0xF];
    }
    return out;
}

int PackKey::LoadPublic(const char* pszPath, std::string* pError) {
    std::vector<unsigned char> bytes;
    if (!ReadKeyFile(pszPath, &bytes, pError)) return -1;
    int iRet = mbedtls_pk_parse_public_key(m_pk.get(), bytes.data(), bytes.size());
    if (iRet != 0) {
        *pError = MbedError(iRet);
        return -1;
    }
    return Accept(pError);
}

int PackKey::LoadPrivate(const char* pszPath, std::string* pError) {
    std::vector<unsigned char> bytes;
    if (!ReadKeyFile(pszPath, &bytes, pError)) return -1;
    static const char kPersonal[] = "package signing key";
    MbedRandom random;
    int iRet = random.Seed(kPersonal, sizeof(kPersonal) - 1);
    if (iRet == 0) iRet = UPDATE_PkParsePrivate(m_pk.get(), bytes.data(), bytes.size(), &random);
    std::fill(bytes.begin(), bytes.end(), 0);
    if (iRet != 0) {
        *pError = MbedError(iRet);
        return -1;
    }
    return Accept(pError);
}

// Only ECDSA on P-256 signs packages; the id is the hash of the public key.
int PackKey::Accept(std::string* pError) {
    if (mbedtls_pk_get_type(m_pk.get()) != MBEDTLS_PK_ECKEY ||
        UPDATE_PkCurve(m_pk.get()) != MBEDTLS_ECP_DP_SECP256R1) {
        *pError = "not an ECDSA P-256 key";
        return -1;
    }
    unsigned char aucDer[kPubDerMax];
    int iLen = mbedtls_pk_write_pubkey_der(m_pk.get(), aucDer, sizeof(aucDer));
    if (iLen <= 0) {
        *pError = "cannot encode the public key";
        return -1;
    }
    // The encoding is written at the end of the buffer.
    if (UPDATE_Sha256(aucDer + sizeof(aucDer) - static_cast<std::size_t>(iLen), static_cast<std::size_t>(iLen),
                      m_aucId) != 0) {
        *pError = "cannot hash the public key";
        return -1;
    }
    return 0;
}

int UPDATE_VerifyPackSign(PackKey& key, const UPDATE_PACK_SIGN_S& stSign, const uint8_t* pucDigest) {
    if (!UPDATE_SignatureCanonical(stSign)) return -1;
    return mbedtls_pk_verify(key.Pk(), MBEDTLS_MD_SHA256, pucDigest, PACK_SIGN_DIGEST_LEN, stSign.aucSig,
                             stSign.ulSigLen) == 0
               ? 0
               : -1;
}

const char* UPDATE_TrustStateName(PACK_TRUST_STATE_E eState) {
    switch (eState) {
        case PACK_TRUST_NONE: return "none";
        case PACK_TRUST_KEYS: return "keys";
        case PACK_TRUST_REFUSE: return "refuse";
    }
    return "?";
}

PACK_TRUST_STATE_E UPDATE_ReadTrustDir(const char* pszTrustDir, bool bRequired, UPDATE_TRUST_S* pstTrust) {
    pstTrust->keys.clear();
    pstTrust->reason.clear();
    pstTrust->eState = PACK_TRUST_REFUSE;
    // Without its trailing slashes: "keys/" would follow a link named keys
    // and read a dangling one as a directory that does not exist.
    std::string dir(pszTrustDir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            pstTrust->reason = TrustDirFault(pszTrustDir, std::strerror(errno));
            return pstTrust->eState;
        }
    } else {
        std::vector<std::string> names;
        if (!ListKeyEntries(pszTrustDir, &names, &pstTrust->reason)) return pstTrust->eState;
        for (const std::string& name : names) {
            const std::string path = JoinPath(pszTrustDir, name.c_str());
            // A key under another name (maker.pub, MAKER.PEM, maker.pem.old)
            // is not skipped: the device is provisioned and refuses until
            // the name is put right.
            if (!HasPemSuffix(name.c_str())) {
                pstTrust->keys.clear();
                pstTrust->reason = path + " is not a *.pem public key";
                return pstTrust->eState;
            }
            auto pKey = std::make_unique<PackKey>();
            std::string error;
            if (pKey->LoadPublic(path.c_str(), &error) != 0) {
                pstTrust->keys.clear();
                pstTrust->reason = "trusted key " + path + " cannot be read: " + error;
                return pstTrust->eState;
            }
            pstTrust->keys.push_back(std::move(pKey));
        }
    }
    if (!pstTrust->keys.empty()) {
        pstTrust->eState = PACK_TRUST_KEYS;
    } else if (bRequired) {
        pstTrust->reason = std::string("signatures are required and ") + pszTrustDir + " holds no trusted key";
    } else {
        pstTrust->eState = PACK_TRUST_NONE;
    }
    return pstTrust->eState;
}

namespace {

// The gate, with the package's digest taken by pDigest only once a trusted
// key's signature is there to check: 0 when it fills it, else errno's reason.
int CheckPackSign(const UPDATE_PACK_HEAD_S& stHead, std::size_t ulHeadBytes,
                  const std::function<int(uint8_t*)>& digestOf, const char* pszShown, const char* pszTrustDir,
                  bool bRequired) {
    UPDATE_TRUST_S stTrust;
    switch (UPDATE_ReadTrustDir(pszTrustDir, bRequired, &stTrust)) {
        case PACK_TRUST_NONE: return 0;
        case PACK_TRUST_REFUSE: return Refuse(pszShown, "cannot be checked, " + stTrust.reason);
        case PACK_TRUST_KEYS: break;
    }

    UPDATE_PACK_SIGN_S stSign;
    PACK_SIGN_STATE_E eState = UPDATE_ReadSignBlock(stHead, &stSign, ulHeadBytes);
    if (eState == PACK_SIGN_NONE) return Refuse(pszShown, "carries no signature");
    if (eState == PACK_SIGN_MALFORMED) return Refuse(pszShown, "has a malformed signature block");

    const std::string signer = UPDATE_KeyIdText(stSign.aucKeyId);
    PackKey* pKey = nullptr;
    for (const auto& pCandidate : stTrust.keys) {
        if (std::memcmp(pCandidate->Id(), stSign.aucKeyId, PACK_SIGN_KEY_ID_LEN) == 0) {
            pKey = pCandidate.get();
            break;
        }
    }
    if (!pKey) return Refuse(pszShown, "is signed by key " + signer + ", which is not trusted");

    uint8_t aucDigest[PACK_SIGN_DIGEST_LEN];
    if (digestOf(aucDigest) != 0) {
        return Refuse(pszShown, std::string("cannot be read: ") + std::strerror(errno));
    }
    if (UPDATE_VerifyPackSign(*pKey, stSign, aucDigest) != 0) {
        return Refuse(pszShown, "does not match its signature by key " + signer);
    }
    UPDATE_LOG_FILE("signature check: %s signed by trusted key %s.\n", pszShown, signer.c_str());
    return 0;
}

}  // namespace

int UPDATE_CheckPackSignFd(int iFd, const UPDATE_PACK_HEAD_S& stHead, std::size_t ulHeadBytes,
                           const char* pszShown, const char* pszTrustDir, bool bRequired) {
    return CheckPackSign(
        stHead, ulHeadBytes, [iFd](uint8_t* pucDigest) { return UPDATE_PackDigest(iFd, pucDigest); }, pszShown,
        pszTrustDir, bRequired);
}

int UPDATE_CheckPackSignDigest(const UPDATE_PACK_HEAD_S& stHead, std::size_t ulHeadBytes, const uint8_t* pucDigest,
                               const char* pszShown, const char* pszTrustDir, bool bRequired) {
    return CheckPackSign(
        stHead, ulHeadBytes,
        [pucDigest](uint8_t* pucOut) {
            std::memcpy(pucOut, pucDigest, PACK_SIGN_DIGEST_LEN);
            return 0;
        },
        pszShown, pszTrustDir, bRequired);
}

int UPDATE_CheckPackSign(const char* pszBinFile, const char* pszTrustDir, bool bRequired) {
    UPDATE_TRUST_S stTrust;
    PACK_TRUST_STATE_E eTrust = UPDATE_ReadTrustDir(pszTrustDir, bRequired, &stTrust);
    if (eTrust == PACK_TRUST_NONE) return 0;
    if (eTrust == PACK_TRUST_REFUSE) return Refuse(pszBinFile, "cannot be checked, " + stTrust.reason);
    UniqueFd fd(::open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) return Refuse(pszBinFile, std::string("cannot be opened: ") + std::strerror(errno));
    UPDATE_PACK_HEAD_S stHead;
    std::memset(&stHead, 0, sizeof(stHead));
    ssize_t n = ::pread(fd.get(), &stHead, sizeof(stHead), 0);
    if (n < 0) return Refuse(pszBinFile, std::string("cannot be read: ") + std::strerror(errno));
    return UPDATE_CheckPackSignFd(fd.get(), stHead, static_cast<std::size_t>(n), pszBinFile, pszTrustDir, bRequired);
}
