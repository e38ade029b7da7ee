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
#include <memory>
#include <vector>

#include "common/page_buffer.h"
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

void HashOutsideSignature(mbedtls_sha256_context* pCtx, const uint8_t* pucData, uint64_t ullOffset,
                          std::size_t ulLen) {
    const uint64_t ullEnd = ullOffset + ulLen;
    if (ullOffset < PACK_SIGN_UNCOVERED_BEGIN) {
        uint64_t ullStop = std::min<uint64_t>(ullEnd, PACK_SIGN_UNCOVERED_BEGIN);
        mbedtls_sha256_update_ret(pCtx, pucData, static_cast<std::size_t>(ullStop - ullOffset));
    }
    if (ullEnd > PACK_SIGN_UNCOVERED_END) {
        uint64_t ullStart = std::max<uint64_t>(ullOffset, PACK_SIGN_UNCOVERED_END);
        mbedtls_sha256_update_ret(pCtx, pucData + (ullStart - ullOffset), static_cast<std::size_t>(ullEnd - ullStart));
    }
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

// Every "*.pem" entry of the directory, in name order, whatever its type.
bool ListKeyEntries(const char* pszTrustDir, std::vector<std::string>* pFiles, std::string* pError) {
    DIR* pDir = ::opendir(pszTrustDir);
    if (!pDir) {
        *pError = TrustDirFault(pszTrustDir, std::strerror(errno));
        return false;
    }
    errno = 0;
    while (dirent* pEntry = ::readdir(pDir)) {
        if (HasPemSuffix(pEntry->d_name)) pFiles->push_back(JoinPath(pszTrustDir, pEntry->d_name));
        errno = 0;
    }
    int iErr = errno;
    ::closedir(pDir);
    if (iErr != 0) {
        *pError = TrustDirFault(pszTrustDir, std::strerror(iErr));
        return false;
    }
    std::sort(pFiles->begin(), pFiles->end());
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

int UPDATE_PackDigest(int iFd, uint8_t* pucDigest) {
    PageBuffer buf(PACK_IO_BUF_SIZE);
    if (!buf) return -1;
    MbedSha256 sha;
    mbedtls_sha256_starts_ret(sha.get(), 0);
    uint64_t ullOffset = 0;
    for (;;) {
        ssize_t n = ::pread(iFd, buf.data(), buf.size(), static_cast<off_t>(ullOffset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        HashOutsideSignature(sha.get(), buf.data(), ullOffset, static_cast<std::size_t>(n));
        ullOffset += static_cast<uint64_t>(n);
    }
    return mbedtls_sha256_finish_ret(sha.get(), pucDigest) == 0 ? 0 : -1;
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
    int iRet = mbedtls_pk_parse_key(m_pk.get(), bytes.data(), bytes.size(), nullptr, 0);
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
        mbedtls_pk_ec(*m_pk.get())->grp.id != MBEDTLS_ECP_DP_SECP256R1) {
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
    if (mbedtls_sha256_ret(aucDer + sizeof(aucDer) - static_cast<std::size_t>(iLen), static_cast<std::size_t>(iLen),
                           m_aucId, 0) != 0) {
        *pError = "cannot hash the public key";
        return -1;
    }
    return 0;
}

int UPDATE_VerifyPackSign(PackKey& key, const UPDATE_PACK_SIGN_S& stSign, const uint8_t* pucDigest) {
    if (stSign.ulSigLen == 0 || stSign.ulSigLen > PACK_SIGN_MAX_LEN) return -1;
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
        std::vector<std::string> files;
        if (!ListKeyEntries(pszTrustDir, &files, &pstTrust->reason)) return pstTrust->eState;
        for (const std::string& path : files) {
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

// The gate of UPDATE_CheckPackSignFd; the digest is pucGiven when the caller
// computed it, else it is read from iFd once the signer is known.
int CheckPackSign(int iFd, const uint8_t* pucGiven, const UPDATE_PACK_HEAD_S& stHead, std::size_t ulHeadBytes,
                  const char* pszShown, const char* pszTrustDir, bool bRequired) {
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
    if (pucGiven) {
        std::memcpy(aucDigest, pucGiven, sizeof(aucDigest));
    } else if (UPDATE_PackDigest(iFd, aucDigest) != 0) {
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
    return CheckPackSign(iFd, nullptr, stHead, ulHeadBytes, pszShown, pszTrustDir, bRequired);
}

int UPDATE_CheckPackSignDigest(const uint8_t* pucDigest, const UPDATE_PACK_HEAD_S& stHead, std::size_t ulHeadBytes,
                               const char* pszShown, const char* pszTrustDir, bool bRequired) {
    return CheckPackSign(-1, pucDigest, stHead, ulHeadBytes, pszShown, pszTrustDir, bRequired);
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
