#pragma once
// RAII owners for mbed TLS contexts: each is initialised when constructed and
// freed on every path out of the scope that holds it.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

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
