// CRC-32/MPEG-2 by carry-less multiply folding on x86-64: PCLMULQDQ on
// 128-bit lanes, VPCLMULQDQ on 512-bit registers (the method and its
// constants: crc32_kernels.h). Empty on other architectures.

#include "package/crc32_kernels.h"

#if defined(UPDATE_CRC_X86)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "package/crc32.h"

namespace crc32mpeg2 {
namespace {

constexpr size_t kClmulLanes = 8;  // 128-bit accumulators of the PCLMULQDQ kernel
constexpr size_t kVclmulRegs = 4;  // 512-bit accumulators of the VPCLMULQDQ kernel
constexpr CombineTable<kClmulLanes> g_stCombine128 = MakeCombine<kClmulLanes>();
constexpr CombineTable<4 * kVclmulRegs> g_stCombine512 = MakeCombine<4 * kVclmulRegs>();
constexpr FoldPair g_stFold1 = MakeFold(1);
constexpr FoldPair g_stFold8 = MakeFold(kClmulLanes);
constexpr FoldPair g_stFold16 = MakeFold(4 * kVclmulRegs);

UPDATE_TARGET_CLMUL inline __m128i PairVec(const FoldPair& stPair) {
    return _mm_set_epi64x(static_cast<long long>(stPair.ullHi), static_cast<long long>(stPair.ullLo));
}

// Sixteen message bytes as one polynomial, first byte in the top bits.
UPDATE_TARGET_CLMUL inline __m128i LoadBlock(const uint8_t* pucBuf, __m128i vSwap) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pucBuf)), vSwap);
}

UPDATE_TARGET_CLMUL inline __m128i Fold(__m128i vAcc, __m128i vPair) {
    return _mm_xor_si128(_mm_clmulepi64_si128(vAcc, vPair, 0x00), _mm_clmulepi64_si128(vAcc, vPair, 0x11));
}

// A * x^32 mod P for the 128-bit lane A.
UPDATE_TARGET_CLMUL inline uint32_t Reduce(__m128i vAcc) {
    const __m128i vK96 = _mm_cvtsi64_si128(static_cast<long long>(kK96));
    const __m128i vK64 = _mm_cvtsi64_si128(static_cast<long long>(kK64));
    const __m128i vMu = _mm_cvtsi64_si128(static_cast<long long>(kMu));
    const __m128i vPoly = _mm_cvtsi64_si128(static_cast<long long>(kPolyFull));
    // T = A.hi * (x^96 mod P) + A.lo * x^32
    __m128i vT = _mm_clmulepi64_si128(vAcc, vK96, 0x01);
    vT = _mm_xor_si128(vT, _mm_slli_si128(_mm_move_epi64(vAcc), 4));
    // R = T.hi * (x^64 mod P) + T.lo
    __m128i vR = _mm_xor_si128(_mm_clmulepi64_si128(vT, vK64, 0x01), _mm_move_epi64(vT));
    // Barrett reduction of R
    __m128i vQ = _mm_clmulepi64_si128(_mm_srli_epi64(vR, 32), vMu, 0x00);
    vQ = _mm_clmulepi64_si128(_mm_srli_epi64(vQ, 32), vPoly, 0x00);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_xor_si128(vR, vQ)));
}

// Folds the whole 16-byte blocks after the lane vAcc into it, reduces, and
// runs the last bytes (fewer than 16) through the table.
UPDATE_TARGET_CLMUL inline uint32_t FinishClmul(__m128i vAcc, const uint8_t* pucBuf, size_t ulLen, __m128i vSwap) {
    const __m128i vFold1 = PairVec(g_stFold1);
    while (ulLen >= 16) {
        vAcc = _mm_xor_si128(Fold(vAcc, vFold1), LoadBlock(pucBuf, vSwap));
        pucBuf += 16;
        ulLen -= 16;
    }
    return Slicing(pucBuf, ulLen, Reduce(vAcc));
}

}  // namespace

UPDATE_TARGET_CLMUL uint32_t FoldClmul128(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc) {
    if (ulLen < 16) {
        return Slicing(pucBuf, ulLen, ulCrc);
    }
    const __m128i vSwap = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m128i vCrc = _mm_set_epi32(static_cast<int>(ulCrc), 0, 0, 0);
    constexpr size_t kChunk = 16 * kClmulLanes;
    if (ulLen < 2 * kChunk) {
        __m128i vAcc = _mm_xor_si128(LoadBlock(pucBuf, vSwap), vCrc);
        return FinishClmul(vAcc, pucBuf + 16, ulLen - 16, vSwap);
    }

    __m128i avAcc[kClmulLanes];
#pragma GCC unroll 8
    for (size_t i = 0; i < kClmulLanes; ++i) {
        avAcc[i] = LoadBlock(pucBuf + 16 * i, vSwap);
    }
    avAcc[0] = _mm_xor_si128(avAcc[0], vCrc);
    pucBuf += kChunk;
    ulLen -= kChunk;

    const __m128i vFold8 = PairVec(g_stFold8);
    while (ulLen >= kChunk) {
#pragma GCC unroll 8
        for (size_t i = 0; i < kClmulLanes; ++i) {
            avAcc[i] = _mm_xor_si128(Fold(avAcc[i], vFold8), LoadBlock(pucBuf + 16 * i, vSwap));
        }
        pucBuf += kChunk;
        ulLen -= kChunk;
    }

    __m128i vAcc = _mm_setzero_si128();
#pragma GCC unroll 8
    for (size_t i = 0; i < kClmulLanes; ++i) {
        vAcc = _mm_xor_si128(vAcc, Fold(avAcc[i], PairVec(g_stCombine128.astPair[i])));
    }
    return FinishClmul(vAcc, pucBuf, ulLen, vSwap);
}

namespace {

// The masked forms leave no lane undefined (the plain ones trip GCC's
// maybe-uninitialized warning).
UPDATE_TARGET_VCLMUL inline __m512i Broadcast4(__m128i vLane) { return _mm512_maskz_broadcast_i32x4(0xFFFF, vLane); }

UPDATE_TARGET_VCLMUL inline __m128i XorLanes(__m512i vLanes) {
    return _mm_xor_si128(_mm_xor_si128(_mm512_maskz_extracti32x4_epi32(0xF, vLanes, 0),
                                       _mm512_maskz_extracti32x4_epi32(0xF, vLanes, 1)),
                         _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(0xF, vLanes, 2),
                                       _mm512_maskz_extracti32x4_epi32(0xF, vLanes, 3)));
}

UPDATE_TARGET_VCLMUL inline __m512i LoadBlock4(const uint8_t* pucBuf, __m512i vSwap) {
    return _mm512_shuffle_epi8(_mm512_loadu_si512(pucBuf), vSwap);
}

UPDATE_TARGET_VCLMUL inline __m512i Fold4(__m512i vAcc, __m512i vPairs, __m512i vAdd) {
    // 0x96: three-way XOR
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(vAcc, vPairs, 0x00),
                                     _mm512_clmulepi64_epi128(vAcc, vPairs, 0x11), vAdd, 0x96);
}

}  // namespace

UPDATE_TARGET_VCLMUL uint32_t FoldVclmul512(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc) {
    constexpr size_t kChunk = 64 * kVclmulRegs;
    if (ulLen < 4 * kChunk) {
        return FoldClmul128(pucBuf, ulLen, ulCrc);
    }
    const __m128i vSwap128 = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m512i vSwap = Broadcast4(vSwap128);

    __m512i avAcc[kVclmulRegs];
#pragma GCC unroll 8
    for (size_t i = 0; i < kVclmulRegs; ++i) {
        avAcc[i] = LoadBlock4(pucBuf + 64 * i, vSwap);
    }
    avAcc[0] = _mm512_xor_si512(avAcc[0], _mm512_zextsi128_si512(_mm_set_epi32(static_cast<int>(ulCrc), 0, 0, 0)));
    pucBuf += kChunk;
    ulLen -= kChunk;

    const __m512i vFold = Broadcast4(PairVec(g_stFold16));
    while (ulLen >= kChunk) {
#pragma GCC unroll 8
        for (size_t i = 0; i < kVclmulRegs; ++i) {
            avAcc[i] = Fold4(avAcc[i], vFold, LoadBlock4(pucBuf + 64 * i, vSwap));
        }
        pucBuf += kChunk;
        ulLen -= kChunk;
    }

    // Every lane onto the last lane of the last register, then the four
    // lanes of the sum into one.
    __m512i vSum = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (size_t i = 0; i < kVclmulRegs; ++i) {
        vSum = Fold4(avAcc[i], _mm512_loadu_si512(&g_stCombine512.astPair[4 * i]), vSum);
    }
    const __m128i vAcc = XorLanes(vSum);
    return FinishClmul(vAcc, pucBuf, ulLen, vSwap128);
}

bool HasClmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool HasVclmul512() {
    __builtin_cpu_init();
    return HasClmul() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("vpclmulqdq");
}

}  // namespace crc32mpeg2

#endif  // UPDATE_CRC_X86
