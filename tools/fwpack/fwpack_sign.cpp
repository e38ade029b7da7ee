// fwpack sign, and the signature parts of create, info and verify.
#include <fcntl.h>
#include <unistd.h>

#include <mbedtls/pk.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/mbedtls_context.h"
#include "common/unique_fd.h"
#include "fwpack.h"
#include "package/pack_sign.h"

namespace {

// The seed call mixes this string in as personalization data, and its length is passed without the
// terminating zero byte.
const char kRngPersonal[] = "fwpack package signature";

bool AllZero(const uint8_t* puc, std::size_t n) {
    return std::all_of(puc, puc + n, [](uint8_t c) { return c == 0; });
}

// Reads at offset 0 with pread, which leaves the descriptor's file position alone. A file of
// exactly the header size passes, while a shorter one is refused even though the read itself
// succeeded.
bool ReadHead(int iFd, UPDATE_PACK_HEAD_S* pstHead, std::string* pError) {
    std::memset(pstHead, 0, sizeof(*pstHead));
    ssize_t n = ::pread(iFd, pstHead, sizeof(*pstHead), 0);
    if (n < 0) {
        *pError = std::string("cannot read the header: ") + std::strerror(errno);
        return false;
    }
    // n cannot be negative here, so the cast to an unsigned type does not wrap.
    if (static_cast<std::size_t>(n) < sizeof(*pstHead)) {
        *pError = "the file is shorter than the 4096-byte header";
        return false;
    }
    return true;
}

// The block may replace an earlier signature, never other data.
bool BlockAreaFree(const UPDATE_PACK_HEAD_S& stHead, std::string* pError) {
    // The scan stops after PACK_SIGN_COMPAT_MAX + 1 characters, so a list with no terminator in
    // that range yields the limit plus one and is refused. A list of exactly PACK_SIGN_COMPAT_MAX
    // characters still fits.
    if (strnlen(stHead.szCompatList, PACK_SIGN_COMPAT_MAX + 1) > PACK_SIGN_COMPAT_MAX) {
        *pError = "the compatible list is longer than " + std::to_string(PACK_SIGN_COMPAT_MAX) +
                  " characters and leaves no room for the signature";
        return false;
    }
    const uint8_t* pucBlock = reinterpret_cast<const uint8_t*>(&stHead) + PACK_SIGN_OFFSET;
    // Two states are accepted: all zeros, or a block that begins with the magic. Nothing after the
    // magic is examined, so a malformed earlier block can be replaced too.
    if (!AllZero(pucBlock, PACK_SIGN_BLOCK_LEN) && std::memcmp(pucBlock, PACK_SIGN_MAGIC, PACK_SIGN_MAGIC_LEN) != 0) {
        *pError = "header bytes " + std::to_string(PACK_SIGN_OFFSET) + ".." +
                  std::to_string(PACK_SIGN_OFFSET + PACK_SIGN_BLOCK_LEN - 1) + " are in use";
        return false;
    }
    return true;
}

// A short write counts as a failure and is not resumed. The signed comparison also keeps the -1 of
// a failed pwrite from matching a length.
bool PWriteAll(int iFd, const void* pData, std::size_t ulLen, off_t offset) {
    return ::pwrite(iFd, pData, ulLen, offset) == static_cast<ssize_t>(ulLen);
}

int SignDigest(PackKey& key, const uint8_t* pucDigest, UPDATE_PACK_SIGN_S* pstSign, std::string* pError) {
    MbedRandom random;
    if (random.Seed(kRngPersonal, sizeof(kRngPersonal) - 1) != 0) {
        *pError = "cannot seed the random generator";
        return -1;
    }
    unsigned char aucSig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    std::size_t ulLen = 0;
    int iRet = UPDATE_PkSign(key.Pk(), MBEDTLS_MD_SHA256, pucDigest, PACK_SIGN_DIGEST_LEN, aucSig, sizeof(aucSig),
                             &ulLen, &random);
    if (iRet != 0 || ulLen == 0 || ulLen > PACK_SIGN_MAX_LEN) {
        *pError = "signing failed";
        return -1;
    }
    pstSign->ulSigLen = static_cast<uint32_t>(ulLen);
    std::memcpy(pstSign->aucSig, aucSig, ulLen);
    // Half of all signatures come out with the high s; the tool takes only
    // the low one.
    if (UPDATE_CanonicalizeSignature(pstSign) != 0) {
        *pError = "signing made no DER signature";
        return -1;
    }
    return 0;
}

}  // namespace

int FWPACK_LoadSignKey(const std::string& path, PackKey* pKey, std::string* pError) {
    std::string error;
    if (pKey->LoadPrivate(path.c_str(), &error) != 0) {
        *pError = "cannot use " + path + " as a signing key: " + error;
        return -1;
    }
    return 0;
}

// Signs the file in place with two writes: first the whole block with an empty signature, then,
// after digest, signing and a check, only the uncovered range. The first write already replaces
// any earlier signature, so a failure between the two leaves a block whose ulSigLen is zero.
int FWPACK_SignFile(const std::string& path, PackKey& key, std::string* pError) {
    UniqueFd fd(::open(path.c_str(), O_RDWR));
    if (!fd) {
        *pError = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    UPDATE_PACK_HEAD_S stHead;
    if (!ReadHead(fd.get(), &stHead, pError) || !BlockAreaFree(stHead, pError)) return -1;

    // The covered part of the block goes in first, so that the digest is
    // that of the file as it will be.
    UPDATE_PACK_SIGN_S stSign;
    // Zeroing makes the bytes behind a short signature well defined and clears what an older,
    // longer one left in the file.
    std::memset(&stSign, 0, sizeof(stSign));
    std::memcpy(stSign.szMagic, PACK_SIGN_MAGIC, PACK_SIGN_MAGIC_LEN);
    std::memcpy(stSign.aucKeyId, key.Id(), PACK_SIGN_KEY_ID_LEN);
    uint8_t aucDigest[PACK_SIGN_DIGEST_LEN];
    if (!PWriteAll(fd.get(), &stSign, sizeof(stSign), PACK_SIGN_OFFSET) || UPDATE_PackDigest(fd.get(), aucDigest) != 0) {
        *pError = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    if (SignDigest(key, aucDigest, &stSign, pError) != 0) return -1;
    // Checked in memory against the same digest, so a signature that does not verify is never
    // written.
    if (UPDATE_VerifyPackSign(key, stSign, aucDigest) != 0) {
        *pError = "the new signature does not verify";
        return -1;
    }
    // The UNCOVERED constants are file offsets, so subtracting the block's offset gives the
    // position inside stSign. Covered bytes must not change any more, or the digest just signed
    // would no longer match the file.
    const auto* pucTail = reinterpret_cast<const uint8_t*>(&stSign) + (PACK_SIGN_UNCOVERED_BEGIN - PACK_SIGN_OFFSET);
    if (!PWriteAll(fd.get(), pucTail, PACK_SIGN_UNCOVERED_END - PACK_SIGN_UNCOVERED_BEGIN, PACK_SIGN_UNCOVERED_BEGIN) ||
        fd.close() != 0) {
        *pError = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

// Returns 2 for wrong usage, 1 for a failure and 0 on success. The key is loaded first, so an
// unusable key leaves the package untouched.
int FWPACK_Sign(const std::vector<std::string>& args) {
    if (args.size() != 3 || args[0] != "--key") {
        std::fprintf(stderr, "usage: fwpack sign --key KEY.pem FILE\n");
        return 2;
    }
    PackKey key;
    std::string error;
    if (FWPACK_LoadSignKey(args[1], &key, &error) != 0 || FWPACK_SignFile(args[2], key, &error) != 0) {
        std::fprintf(stderr, "fwpack: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: signed by key %s\n", args[2].c_str(), key.IdText().c_str());
    return 0;
}

// Describes what the block says without verifying anything; FWPACK_CheckSign does that. A state
// not listed in the switch would end up at the "signed by" text.
std::string FWPACK_SignSummary(const UPDATE_PACK_HEAD_S& stHead, std::size_t ulHeadBytes) {
    UPDATE_PACK_SIGN_S stSign;
    switch (UPDATE_ReadSignBlock(stHead, &stSign, ulHeadBytes)) {
        case PACK_SIGN_NONE:
            return "unsigned";
        case PACK_SIGN_MALFORMED:
            return "malformed signature block (signature length " + std::to_string(stSign.ulSigLen) + ")";
        case PACK_SIGN_PRESENT:
            break;
    }
    return "signed by key " + UPDATE_KeyIdText(stSign.aucKeyId) + " (ECDSA P-256, " +
           std::to_string(stSign.ulSigLen) + "-byte signature)";
}

// Returns true for a good signature, unlike the int functions here, where 0 is success. The
// signature comes from stHead but the digest from iFd, so both must belong to the same package.
bool FWPACK_CheckSign(int iFd, const UPDATE_PACK_HEAD_S& stHead, std::size_t ulHeadBytes, const std::string& pubPath,
                      std::string* pProblem) {
    PackKey key;
    std::string error;
    if (key.LoadPublic(pubPath.c_str(), &error) != 0) {
        *pProblem = "cannot use " + pubPath + " as a public key: " + error;
        return false;
    }
    UPDATE_PACK_SIGN_S stSign;
    PACK_SIGN_STATE_E eState = UPDATE_ReadSignBlock(stHead, &stSign, ulHeadBytes);
    if (eState != PACK_SIGN_PRESENT) {
        *pProblem = eState == PACK_SIGN_NONE ? "the package is not signed" : "the signature block is malformed";
        return false;
    }
    // Comparing ids first lets a wrong key be reported differently from a changed package, and
    // spares the digest. The id alone proves nothing; the verification below decides.
    if (std::memcmp(stSign.aucKeyId, key.Id(), PACK_SIGN_KEY_ID_LEN) != 0) {
        *pProblem = "signed by key " + UPDATE_KeyIdText(stSign.aucKeyId) + ", not by key " + key.IdText() + " (" +
                    pubPath + ")";
        return false;
    }
    uint8_t aucDigest[PACK_SIGN_DIGEST_LEN];
    if (UPDATE_PackDigest(iFd, aucDigest) != 0) {
        *pProblem = std::string("cannot read the package: ") + std::strerror(errno);
        return false;
    }
    if (UPDATE_VerifyPackSign(key, stSign, aucDigest) != 0) {
        *pProblem = "the signature by key " + key.IdText() + " does not match the package";
        return false;
    }
    return true;
}
