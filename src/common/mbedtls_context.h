#pragma once
// RAII owners for mbed TLS contexts: each is initialised when constructed and
// freed on every path out of the scope that holds it. And the few calls whose
// form differs between the 2.28 and the 3.x series, in one place, so that the
// rest of the code is the same for both.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#include <cstddef>

#if MBEDTLS_VERSION_NUMBER < 0x02100000
#error "mbed TLS 2.16 or later is needed"
#endif

template <typename T, void (*Init)(T*), void (*Free)(T*)>
class MbedContext {
public:
    MbedContext() { Init(&m_ctx); }
    ~MbedContext() { Free(&m_ctx); }
    MbedContext(const MbedContext&) = delete;
    MbedContext& operator=(const MbedContext&) = delete;

    T* get() { return &m_ctx; }
    const T* get() const { return &m_ctx; }

private:
    T m_ctx;
};

using MbedPk = MbedContext<mbedtls_pk_context, mbedtls_pk_init, mbedtls_pk_free>;
using MbedSha256 = MbedContext<mbedtls_sha256_context, mbedtls_sha256_init, mbedtls_sha256_free>;
using MbedEntropy = MbedContext<mbedtls_entropy_context, mbedtls_entropy_init, mbedtls_entropy_free>;
using MbedCtrDrbg = MbedContext<mbedtls_ctr_drbg_context, mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free>;

// SHA-256 (never SHA-224); 0 on success. The 2.x series names the
// calls that return a status "_ret"; 3.0 dropped the suffix.
inline int UPDATE_Sha256Starts(mbedtls_sha256_context* pCtx) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_sha256_starts(pCtx, 0);
#else
    return mbedtls_sha256_starts_ret(pCtx, 0);
#endif
}
inline int UPDATE_Sha256Update(mbedtls_sha256_context* pCtx, const unsigned char* pucData, std::size_t ulLen) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_sha256_update(pCtx, pucData, ulLen);
#else
    return mbedtls_sha256_update_ret(pCtx, pucData, ulLen);
#endif
}
inline int UPDATE_Sha256Finish(mbedtls_sha256_context* pCtx, unsigned char* pucDigest) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_sha256_finish(pCtx, pucDigest);
#else
    return mbedtls_sha256_finish_ret(pCtx, pucDigest);
#endif
}
inline int UPDATE_Sha256(const unsigned char* pucData, std::size_t ulLen, unsigned char* pucDigest) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_sha256(pucData, ulLen, pucDigest, 0);
#else
    return mbedtls_sha256_ret(pucData, ulLen, pucDigest, 0);
#endif
}

// A random generator seeded from the system's entropy, for signing and (in
// 3.x) for the blinding of the private key's checks while it is parsed.
class MbedRandom {
public:
    // 0 on success.
    int Seed(const char* pszPersonal, std::size_t ulLen) {
        return mbedtls_ctr_drbg_seed(m_drbg.get(), mbedtls_entropy_func, m_entropy.get(),
                                     reinterpret_cast<const unsigned char*>(pszPersonal), ulLen);
    }
    static int Random(void* pThis, unsigned char* pucOut, std::size_t ulLen) {
        return mbedtls_ctr_drbg_random(static_cast<MbedRandom*>(pThis)->m_drbg.get(), pucOut, ulLen);
    }

private:
    MbedEntropy m_entropy;
    MbedCtrDrbg m_drbg;
};

// A private key (PEM with its NUL, or DER) without a password.
inline int UPDATE_PkParsePrivate(mbedtls_pk_context* pPk, const unsigned char* pucKey, std::size_t ulLen,
                                 MbedRandom* pRandom) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_parse_key(pPk, pucKey, ulLen, nullptr, 0, MbedRandom::Random, pRandom);
#else
    (void)pRandom;
    return mbedtls_pk_parse_key(pPk, pucKey, ulLen, nullptr, 0);
#endif
}

// A signature of the hash into pucSig (ulSize bytes of room).
inline int UPDATE_PkSign(mbedtls_pk_context* pPk, mbedtls_md_type_t eMd, const unsigned char* pucHash,
                         std::size_t ulHashLen, unsigned char* pucSig, std::size_t ulSize, std::size_t* pulSigLen,
                         MbedRandom* pRandom) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    return mbedtls_pk_sign(pPk, eMd, pucHash, ulHashLen, pucSig, ulSize, pulSigLen, MbedRandom::Random, pRandom);
#else
    if (ulSize < MBEDTLS_PK_SIGNATURE_MAX_SIZE) return MBEDTLS_ERR_PK_BAD_INPUT_DATA;
    return mbedtls_pk_sign(pPk, eMd, pucHash, ulHashLen, pucSig, pulSigLen, MbedRandom::Random, pRandom);
#endif
}

// The curve of an EC key (the caller has checked the key's type).
inline mbedtls_ecp_group_id UPDATE_PkCurve(const mbedtls_pk_context* pPk) {
    const mbedtls_ecp_keypair* pEc = mbedtls_pk_ec(*pPk);
#if MBEDTLS_VERSION_NUMBER >= 0x03060000
    return mbedtls_ecp_keypair_get_group_id(pEc);
#elif MBEDTLS_VERSION_NUMBER >= 0x03000000
    return pEc->MBEDTLS_PRIVATE(grp).id;
#else
    return pEc->grp.id;
#endif
}
