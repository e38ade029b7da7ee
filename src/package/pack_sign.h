#pragma once
// The package signature: an ECDSA P-256 signature by the firmware maker over
// the SHA-256 of the whole package except the signature's own bytes.
//
// It lives in the last 128 bytes of the compatible-list block, behind the
// list's terminating NUL, where the list reader never looks; the payload from
// 4096 on and its CRC are untouched, so a signed package is an ordinary
// package to a tool that knows nothing of signatures. The block:
//
//   1920   8  szMagic     "PKGSIG01"
//   1928  32  aucKeyId    SHA-256 of the signing key's public key (DER
//                         SubjectPublicKeyInfo)
//   1960  12  aucReserved zero
//   1972   4  ulSigLen    length of the signature, 1..72
//   1976  72  aucSig      the signature, DER (SEQUENCE of r and s), zero-padded
//
// A signature has one valid form: DER with the shortest lengths, integers
// without a redundant leading zero, r and s in 1..n-1 and s at most n/2 (of
// the two signatures (r, s) and (r, n-s) that verify alike, the low one), and
// zero bytes after it up to the end of the field. fwpack writes only that
// form and the tool accepts only that form, so that no one can make a
// second valid signature of a package from a first.
//
// Signed: bytes 0..1971 and 2048 to the end of the file. The compatible list
// of a signed package is at most 1663 characters, so that its NUL comes
// before the block.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/mbedtls_context.h"
#include "common/result_codes.h"
#include "package/pack_format.h"

constexpr uint32_t PACK_SIGN_OFFSET = 1920;
constexpr uint32_t PACK_SIGN_BLOCK_LEN = 128;
constexpr uint32_t PACK_SIGN_MAGIC_LEN = 8;
inline constexpr char PACK_SIGN_MAGIC[PACK_SIGN_MAGIC_LEN + 1] = "PKGSIG01";
constexpr uint32_t PACK_SIGN_KEY_ID_LEN = 32;   // SHA-256 of the public key
constexpr uint32_t PACK_SIGN_KEY_ID_SHOWN = 8;  // bytes of it in a fingerprint
constexpr uint32_t PACK_SIGN_MAX_LEN = 72;      // DER ECDSA P-256 signature at most
constexpr uint32_t PACK_SIGN_DIGEST_LEN = 32;   // SHA-256
// Longest compatible list that leaves room for the block.
constexpr uint32_t PACK_SIGN_COMPAT_MAX = PACK_SIGN_OFFSET - PACK_VERSION_INFO_LEN - 1;

struct UPDATE_PACK_SIGN_S {
    char szMagic[PACK_SIGN_MAGIC_LEN];  // not NUL-terminated
    uint8_t aucKeyId[PACK_SIGN_KEY_ID_LEN];
    uint8_t aucReserved[12];
    uint32_t ulSigLen;
    uint8_t aucSig[PACK_SIGN_MAX_LEN];
};
static_assert(sizeof(UPDATE_PACK_SIGN_S) == PACK_SIGN_BLOCK_LEN);
static_assert(offsetof(UPDATE_PACK_SIGN_S, aucKeyId) == 8);
static_assert(offsetof(UPDATE_PACK_SIGN_S, ulSigLen) == 52);
static_assert(offsetof(UPDATE_PACK_SIGN_S, aucSig) == 56);
static_assert(PACK_SIGN_OFFSET + PACK_SIGN_BLOCK_LEN == PACK_VERSION_INFO_LEN + PACK_COMPAT_LIST_LEN,
              "the block is the tail of the compatible-list block");

// The bytes the signature does not cover: its length and itself.
constexpr uint32_t PACK_SIGN_UNCOVERED_BEGIN = PACK_SIGN_OFFSET + offsetof(UPDATE_PACK_SIGN_S, ulSigLen);
constexpr uint32_t PACK_SIGN_UNCOVERED_END = PACK_SIGN_OFFSET + PACK_SIGN_BLOCK_LEN;
static_assert(PACK_SIGN_UNCOVERED_BEGIN == 1972 && PACK_SIGN_UNCOVERED_END == 2048);

enum PACK_SIGN_STATE_E {
    PACK_SIGN_NONE,       // no block (magic absent)
    PACK_SIGN_MALFORMED,  // a block whose signature length is out of range
    PACK_SIGN_PRESENT,
};

// The signature block of a 4096-byte header of which ulHeadBytes were read:
// none when they end before the block does.
PACK_SIGN_STATE_E UPDATE_ReadSignBlock(const UPDATE_PACK_HEAD_S& stHead, UPDATE_PACK_SIGN_S* pstSign,
                                       std::size_t ulHeadBytes = sizeof(UPDATE_PACK_HEAD_S));

// SHA-256 of the package open on iFd over the bytes the signature covers.
// 0, or -1 when the file cannot be read.
int UPDATE_PackDigest(int iFd, uint8_t* pucDigest);

// The same digest taken while the package streams past (a copy, a
// download): Add the file's bytes in order from offset 0, then Finish.
class PackDigest {
public:
    PackDigest();
    // ulLen bytes of the file at ullOffset, which is where the bytes added
    // so far end.
    void Add(const uint8_t* pucData, uint64_t ullOffset, std::size_t ulLen);
    // 0 with the digest in pucDigest (PACK_SIGN_DIGEST_LEN bytes), or -1.
    int Finish(uint8_t* pucDigest);

private:
    MbedSha256 m_sha;
    int m_iStatus = 0;
};

// Whether the signature field holds the one valid form (above).
bool UPDATE_SignatureCanonical(const UPDATE_PACK_SIGN_S& stSign);
// Brings a DER signature as mbed TLS makes it into that form (low s, zero
// padding); 0, or -1 when it is not DER of two integers in 1..n-1.
int UPDATE_CanonicalizeSignature(UPDATE_PACK_SIGN_S* pstSign);

// A key's fingerprint as shown: the first 8 bytes of its id in lower-case hex.
std::string UPDATE_KeyIdText(const uint8_t* pucKeyId);

// An ECDSA P-256 key read from a PEM file, with its id.
class PackKey {
public:
    // 0, or -1 with the reason in *pError.
    int LoadPublic(const char* pszPath, std::string* pError);
    int LoadPrivate(const char* pszPath, std::string* pError);

    const uint8_t* Id() const { return m_aucId; }
    std::string IdText() const { return UPDATE_KeyIdText(m_aucId); }
    mbedtls_pk_context* Pk() { return m_pk.get(); }

private:
    int Accept(std::string* pError);

    MbedPk m_pk;
    uint8_t m_aucId[PACK_SIGN_KEY_ID_LEN] = {};
};

// 0 when the block holds a valid signature, in its one valid form, by the key
// over the digest.
int UPDATE_VerifyPackSign(PackKey& key, const UPDATE_PACK_SIGN_S& stSign, const uint8_t* pucDigest);

// What the trust directory says about this device. Every entry in it but "."
// and ".." makes the device a provisioned one, whatever its name or type; an
// entry whose name does not end in ".pem" (lower case, after at least one
// other character, not starting with a dot), one that cannot be read as a
// key, a directory that cannot be read (a dangling symbolic link, a file, any
// error but "does not exist"), or - when signatures are required - no key at
// all, refuses every package.
enum PACK_TRUST_STATE_E {
    PACK_TRUST_NONE,    // no key and none required: packages install unchecked
    PACK_TRUST_KEYS,    // only packages signed by one of the keys install
    PACK_TRUST_REFUSE,  // nothing installs; the reason says why
};
struct UPDATE_TRUST_S {
    PACK_TRUST_STATE_E eState = PACK_TRUST_REFUSE;
    std::vector<std::unique_ptr<PackKey>> keys;
    std::string reason;
};
PACK_TRUST_STATE_E UPDATE_ReadTrustDir(const char* pszTrustDir, bool bRequired, UPDATE_TRUST_S* pstTrust);
const char* UPDATE_TrustStateName(PACK_TRUST_STATE_E eState);

// The install gate over the package open on iFd, whose first ulHeadBytes
// (up to 4096) are in stHead; pszShown names it in the log lines. With no
// key and none required: 0, nothing logged. Otherwise 0 only when the
// package carries a valid signature by one of the trusted keys; else the
// reason is logged and the result is UPDATE_SIGN_REFUSED.
int UPDATE_CheckPackSignFd(int iFd, const UPDATE_PACK_HEAD_S& stHead, std::size_t ulHeadBytes,
                           const char* pszShown, const char* pszTrustDir, bool bRequired);
// The same with the digest of the package (UPDATE_PackDigest's, taken by
// PackDigest while the package was copied) given rather than read.
int UPDATE_CheckPackSignDigest(const UPDATE_PACK_HEAD_S& stHead, std::size_t ulHeadBytes, const uint8_t* pucDigest,
                               const char* pszShown, const char* pszTrustDir, bool bRequired);
// The same for the package file at pszBinFile.
int UPDATE_CheckPackSign(const char* pszBinFile, const char* pszTrustDir, bool bRequired = false);
