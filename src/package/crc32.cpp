// CRC-32/MPEG-2: table-driven paths in portable C++ and carry-less multiply
// folding kernels for x86-64 (PCLMULQDQ, VPCLMULQDQ) and ARMv8 (PMULL),
// chosen at run time.
//
// How the folding works. Take the message as a polynomial M(x) over GF(2)
// whose first bit has the highest degree, and the generator
// P(x) = x^32 + 0x04C11DB7. With the running CRC c XORed into the first 32
// message bits, the new CRC is M(x) * x^32 mod P(x), so any value congruent
// to M modulo P gives the same CRC. Sixteen bytes, byte-reversed into a
// 128-bit lane, are the polynomial H(x) * x^64 + L(x) of that block (H, L of
// 64 bits). A lane that lies D bits before the place it is added to is
// moved there by
//     H * x^(D+64) + L * x^D  ==  H * (x^(D+64) mod P) + L * (x^D mod P),
// two 64x32-bit carry-less products that still fit in 128 bits. The kernels
// keep N lanes in flight, each moved forward by N lanes as the next N blocks
// are added in, then move every lane onto the last one and add. The final
// 128-bit value A becomes the CRC A * x^32 mod P in three steps:
//     T = A.hi * (x^96 mod P) + A.lo * x^32             (96 bits)
//     R = T.hi * (x^64 mod P) + T.lo                    (64 bits)
//     R mod P by Barrett reduction with mu = floor(x^64 / P):
//         q = floor(floor(R / x^32) * mu / x^32);  crc = (R + q * P) mod x^32
// which is exact here because R has fewer than 64 bits. Every constant is
// computed below at compile time from the polynomial.

#include "package/crc32.h"

#include <time.h>

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define UPDATE_CRC_X86 1
#include <immintrin.h>
#endif

// The ARM kernel is built even where the target as a whole lacks the crypto
// extension (a generic armhf build): it carries its own target attribute and
// runs only when the kernel reports PMULL.
#if (defined(__aarch64__) || defined(__arm__)) && defined(__linux__) && \
    (defined(__ARM_FEATURE_CRYPTO) || defined(__ARM_FEATURE_AES) || \
     (defined(__aarch64__) && defined(__GNUC__)) || \
     (defined(__arm__) && defined(__GNUC__) && !defined(__clang__) && defined(__ARM_FP) && __ARM_ARCH >= 7))
#define UPDATE_CRC_ARM 1
#include <arm_neon.h>
#include <sys/auxv.h>
#ifndef HWCAP_PMULL
#define HWCAP_PMULL (1 << 4)
#endif
#ifndef HWCAP2_PMULL
#define HWCAP2_PMULL (1 << 1)
#endif
#endif

namespace crc32mpeg2 {
namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;
constexpr uint64_t kPolyFull = 0x100000000ull | kPoly;  // P(x) with its x^32 term

// ---------------------------------------------------------------------------
// Tables

// aulTable[k][b] is the CRC register that results from shifting byte b into
// the top of a zero register and then k zero bytes after it; aulTable[0] is
// the table of the byte-wise loop.
struct SliceTables {
    uint32_t aulTable[16][256];
};

constexpr SliceTables MakeSliceTables()
{
    SliceTables stTables{};
    for (uint32_t ulByte = 0; ulByte < 256; ++ulByte) {
        uint32_t ulReg = ulByte << 24;
        for (int iBit = 0; iBit < 8; ++iBit) {
            ulReg = (ulReg & 0x80000000u) ? (ulReg << 1) ^ kPoly : (ulReg << 1);
        }
        stTables.aulTable[0][ulByte] = ulReg;
    }
    for (int iSlice = 1; iSlice < 16; ++iSlice) {
        for (uint32_t ulByte = 0; ulByte < 256; ++ulByte) {
            const uint32_t ulPrev = stTables.aulTable[iSlice - 1][ulByte];
            stTables.aulTable[iSlice][ulByte] = (ulPrev << 8) ^ stTables.aulTable[0][ulPrev >> 24];
        }
    }
    return stTables;
}

constexpr SliceTables g_stTables = MakeSliceTables();
static_assert(g_stTables.aulTable[0][1] == kPoly, "entry 1 of the byte table is the polynomial");

// ---------------------------------------------------------------------------
// Fold constants

// x^n mod P as a polynomial of degree below 32.
constexpr uint64_t XPowMod(uint32_t ulExp)
{
    uint64_t ullRem = 1;
    for (uint32_t i = 0; i < ulExp; ++i) {
        ullRem <<= 1;
        if (ullRem & 0x100000000ull) {
            ullRem ^= kPolyFull;
        }
    }
    return ullRem;
}

// floor(x^64 / P), a polynomial of degree 32, by long division: the quotient
// gets one bit per dividend bit from x^64 down to x^32.
constexpr uint64_t BarrettMu()
{
    uint64_t ullQuot = 0;
    uint64_t ullRem = 0x100000000ull;  // the dividend's top 33 bits, x^64 in bit 32
    for (int iBit = 64; iBit >= 32; --iBit) {
        ullQuot <<= 1;
        if (ullRem & 0x100000000ull) {
            ullQuot |= 1;
            ullRem ^= kPolyFull;
        }
        ullRem <<= 1;
    }
    return ullQuot;
}

// The carry-less product of two polynomials of degree up to 32, as the bits
// above and below x^64.
struct Product {
    uint64_t ullHigh;
    uint64_t ullLow;
};

constexpr Product ClMulConst(uint64_t ullA, uint64_t ullB)
{
    Product stProd{0, 0};
    for (int iBit = 0; iBit < 33; ++iBit) {
        if ((ullB >> iBit) & 1) {
            stProd.ullLow ^= ullA << iBit;
            stProd.ullHigh ^= iBit == 0 ? 0 : ullA >> (64 - iBit);
        }
    }
    return stProd;
}

constexpr uint64_t kK64 = XPowMod(64);
constexpr uint64_t kK96 = XPowMod(96);
constexpr uint64_t kMu = BarrettMu();
// mu * P = x^64 + (a remainder below x^32)
static_assert(ClMulConst(kMu, kPolyFull).ullHigh == 1 && (ClMulConst(kMu, kPolyFull).ullLow >> 32) == 0,
              "mu is the quotient of x^64 by P");
static_assert(XPowMod(32) == kPoly, "x^32 mod P is the low part of P");

// The constant pair that moves a 128-bit lane forward by ulBlocks lanes:
// {x^D mod P, x^(D+64) mod P} with D = 128 * ulBlocks, low 64-bit half first.
struct FoldPair {
    uint64_t ullLo;
    uint64_t ullHi;
};

constexpr FoldPair MakeFold(uint32_t ulBlocks)
{
    return FoldPair{XPowMod(128 * ulBlocks), XPowMod(128 * ulBlocks + 64)};
}

// Pairs that move each of N consecutive lanes onto the last of them: entry i
// moves lane i forward by N - 1 - i lanes (the last entry is {1, x^64 mod P},
// which leaves a congruent value in place).
template <size_t N>
struct CombineTable {
    FoldPair astPair[N];
};

template <size_t N>
constexpr CombineTable<N> MakeCombine()
{
    CombineTable<N> stTable{};
    for (size_t i = 0; i < N; ++i) {
        stTable.astPair[i] = MakeFold(static_cast<uint32_t>(N - 1 - i));
    }
    return stTable;
}

// ---------------------------------------------------------------------------
// x86-64 kernels

#if defined(UPDATE_CRC_X86)

#define UPDATE_TARGET_CLMUL __attribute__((target("pclmul,sse4.1")))
#define UPDATE_TARGET_VCLMUL __attribute__((target("pclmul,sse4.1,avx512f,avx512bw,vpclmulqdq")))

constexpr size_t kClmulLanes = 8;    // 128-bit accumulators of the PCLMULQDQ kernel
constexpr size_t kVclmulRegs = 4;    // 512-bit accumulators of the VPCLMULQDQ kernel
constexpr CombineTable<kClmulLanes> g_stCombine128 = MakeCombine<kClmulLanes>();
constexpr CombineTable<4 * kVclmulRegs> g_stCombine512 = MakeCombine<4 * kVclmulRegs>();
constexpr FoldPair g_stFold1 = MakeFold(1);
constexpr FoldPair g_stFold8 = MakeFold(kClmulLanes);
constexpr FoldPair g_stFold16 = MakeFold(4 * kVclmulRegs);

UPDATE_TARGET_CLMUL inline __m128i PairVec(const FoldPair& stPair)
{
    return _mm_set_epi64x(static_cast<long long>(stPair.ullHi), static_cast<long long>(stPair.ullLo));
}

// Sixteen message bytes as one polynomial, first byte in the top bits.
UPDATE_TARGET_CLMUL inline __m128i LoadBlock(const uint8_t* pucBuf, __m128i vSwap)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pucBuf)), vSwap);
}

UPDATE_TARGET_CLMUL inline __m128i Fold(__m128i vAcc, __m128i vPair)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(vAcc, vPair, 0x00), _mm_clmulepi64_si128(vAcc, vPair, 0x11));
}

// A * x^32 mod P for the 128-bit lane A.
UPDATE_TARGET_CLMUL inline uint32_t Reduce(__m128i vAcc)
{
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
UPDATE_TARGET_CLMUL inline uint32_t FinishClmul(__m128i vAcc, const uint8_t* pucBuf, size_t ulLen, __m128i vSwap)
{
    const __m128i vFold1 = PairVec(g_stFold1);
    while (ulLen >= 16) {
        vAcc = _mm_xor_si128(Fold(vAcc, vFold1), LoadBlock(pucBuf, vSwap));
        pucBuf += 16;
        ulLen -= 16;
    }
    return Slicing(pucBuf, ulLen, Reduce(vAcc));
}

UPDATE_TARGET_CLMUL uint32_t FoldClmul128(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc)
{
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

// The masked forms leave no lane undefined (the plain ones trip GCC's
// maybe-uninitialized warning).
UPDATE_TARGET_VCLMUL inline __m512i Broadcast4(__m128i vLane)
{
    return _mm512_maskz_broadcast_i32x4(0xFFFF, vLane);
}

UPDATE_TARGET_VCLMUL inline __m128i XorLanes(__m512i vLanes)
{
    return _mm_xor_si128(_mm_xor_si128(_mm512_maskz_extracti32x4_epi32(0xF, vLanes, 0),
                                       _mm512_maskz_extracti32x4_epi32(0xF, vLanes, 1)),
                         _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(0xF, vLanes, 2),
                                       _mm512_maskz_extracti32x4_epi32(0xF, vLanes, 3)));
}

UPDATE_TARGET_VCLMUL inline __m512i LoadBlock4(const uint8_t* pucBuf, __m512i vSwap)
{
    return _mm512_shuffle_epi8(_mm512_loadu_si512(pucBuf), vSwap);
}

UPDATE_TARGET_VCLMUL inline __m512i Fold4(__m512i vAcc, __m512i vPairs, __m512i vAdd)
{
    // 0x96: three-way XOR
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(vAcc, vPairs, 0x00),
                                     _mm512_clmulepi64_epi128(vAcc, vPairs, 0x11), vAdd, 0x96);
}

UPDATE_TARGET_VCLMUL uint32_t FoldVclmul512(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc)
{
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

bool HasClmul()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool HasVclmul512()
{
    __builtin_cpu_init();
    return HasClmul() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("vpclmulqdq");
}

#endif  // UPDATE_CRC_X86

// ---------------------------------------------------------------------------
// ARMv8 kernel

#if defined(UPDATE_CRC_ARM)

#if defined(__ARM_FEATURE_CRYPTO) || defined(__ARM_FEATURE_AES)
#define UPDATE_TARGET_PMULL
#elif defined(__aarch64__)
#define UPDATE_TARGET_PMULL __attribute__((target("+crypto")))
#else
// 32-bit ARM names the crypto extension through the FPU; only these functions
// get it, the rest keeps the build's FPU (armhf: VFPv3-D16, no NEON).
#define UPDATE_TARGET_PMULL __attribute__((target("fpu=crypto-neon-fp-armv8")))
#endif

constexpr size_t kPmullLanes = 8;
constexpr CombineTable<kPmullLanes> g_stCombineNeon = MakeCombine<kPmullLanes>();
constexpr FoldPair g_stFold1Neon = MakeFold(1);
constexpr FoldPair g_stFold8Neon = MakeFold(kPmullLanes);

UPDATE_TARGET_PMULL inline uint64x2_t PairVecNeon(const FoldPair& stPair)
{
    return vcombine_u64(vcreate_u64(stPair.ullLo), vcreate_u64(stPair.ullHi));
}

// Sixteen message bytes as one polynomial: lane 1 holds the first eight bytes
// as a big-endian word, lane 0 the next eight.
UPDATE_TARGET_PMULL inline uint64x2_t LoadBlockNeon(const uint8_t* pucBuf)
{
    const uint64x2_t vWords = vreinterpretq_u64_u8(vrev64q_u8(vld1q_u8(pucBuf)));
    return vextq_u64(vWords, vWords, 1);
}

UPDATE_TARGET_PMULL inline uint64x2_t ClMul(uint64_t ullA, uint64_t ullB)
{
    return vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(ullA), static_cast<poly64_t>(ullB)));
}

UPDATE_TARGET_PMULL inline uint64x2_t FoldNeon(uint64x2_t vAcc, const uint64x2_t vPair)
{
    return veorq_u64(ClMul(vgetq_lane_u64(vAcc, 0), vgetq_lane_u64(vPair, 0)),
                     ClMul(vgetq_lane_u64(vAcc, 1), vgetq_lane_u64(vPair, 1)));
}

UPDATE_TARGET_PMULL inline uint32_t ReduceNeon(uint64x2_t vAcc)
{
    const uint64_t ullLo = vgetq_lane_u64(vAcc, 0);
    const uint64_t ullHi = vgetq_lane_u64(vAcc, 1);
    // T = A.hi * (x^96 mod P) + A.lo * x^32
    uint64x2_t vT = ClMul(ullHi, kK96);
    vT = veorq_u64(vT, vcombine_u64(vcreate_u64(ullLo << 32), vcreate_u64(ullLo >> 32)));
    // R = T.hi * (x^64 mod P) + T.lo
    const uint64_t ullR = vgetq_lane_u64(ClMul(vgetq_lane_u64(vT, 1), kK64), 0) ^ vgetq_lane_u64(vT, 0);
    // Barrett reduction of R
    const uint64_t ullQ = vgetq_lane_u64(ClMul(ullR >> 32, kMu), 0) >> 32;
    return static_cast<uint32_t>(ullR ^ vgetq_lane_u64(ClMul(ullQ, kPolyFull), 0));
}

UPDATE_TARGET_PMULL uint32_t FoldPmull(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc)
{
    if (ulLen < 16) {
        return Slicing(pucBuf, ulLen, ulCrc);
    }
    const uint64x2_t vCrc = vcombine_u64(vcreate_u64(0), vcreate_u64(static_cast<uint64_t>(ulCrc) << 32));
    constexpr size_t kChunk = 16 * kPmullLanes;
    uint64x2_t vAcc;
    if (ulLen < 2 * kChunk) {
        vAcc = veorq_u64(LoadBlockNeon(pucBuf), vCrc);
        pucBuf += 16;
        ulLen -= 16;
    } else {
        uint64x2_t avAcc[kPmullLanes];
        for (size_t i = 0; i < kPmullLanes; ++i) {
            avAcc[i] = LoadBlockNeon(pucBuf + 16 * i);
        }
        avAcc[0] = veorq_u64(avAcc[0], vCrc);
        pucBuf += kChunk;
        ulLen -= kChunk;
        const uint64x2_t vFold8 = PairVecNeon(g_stFold8Neon);
        while (ulLen >= kChunk) {
            for (size_t i = 0; i < kPmullLanes; ++i) {
                avAcc[i] = veorq_u64(FoldNeon(avAcc[i], vFold8), LoadBlockNeon(pucBuf + 16 * i));
            }
            pucBuf += kChunk;
            ulLen -= kChunk;
        }
        vAcc = vdupq_n_u64(0);
        for (size_t i = 0; i < kPmullLanes; ++i) {
            vAcc = veorq_u64(vAcc, FoldNeon(avAcc[i], PairVecNeon(g_stCombineNeon.astPair[i])));
        }
    }
    const uint64x2_t vFold1 = PairVecNeon(g_stFold1Neon);
    while (ulLen >= 16) {
        vAcc = veorq_u64(FoldNeon(vAcc, vFold1), LoadBlockNeon(pucBuf));
        pucBuf += 16;
        ulLen -= 16;
    }
    return Slicing(pucBuf, ulLen, ReduceNeon(vAcc));
}

bool HasPmull()
{
#if defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
    return (getauxval(AT_HWCAP2) & HWCAP2_PMULL) != 0;
#endif
}

#endif  // UPDATE_CRC_ARM

// The fastest folding kernel of this CPU, or none.
CrcFn BestFoldKernel()
{
#if defined(UPDATE_CRC_X86)
    if (HasVclmul512()) {
        return FoldVclmul512;
    }
    if (HasClmul()) {
        return FoldClmul128;
    }
#endif
#if defined(UPDATE_CRC_ARM)
    if (HasPmull()) {
        return FoldPmull;
    }
#endif
    return nullptr;
}

CrcFn FoldKernel()
{
    static const CrcFn s_pfnKernel = BestFoldKernel();
    return s_pfnKernel;
}

}  // namespace

uint32_t Bytewise(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc)
{
    const uint32_t* pulTable = g_stTables.aulTable[0];
    for (size_t i = 0; i < ulLen; ++i) {
        ulCrc = (ulCrc << 8) ^ pulTable[(ulCrc >> 24) ^ pucBuf[i]];
    }
    return ulCrc;
}

uint32_t Slicing(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc)
{
    // Byte loads only: the same on any byte order and alignment, and faster
    // here than assembling words.
    const auto& T = g_stTables.aulTable;
    while (ulLen >= 16) {
        const uint8_t* p = pucBuf;
        ulCrc = T[15][p[0] ^ (ulCrc >> 24)] ^ T[14][p[1] ^ ((ulCrc >> 16) & 0xFF)] ^
                T[13][p[2] ^ ((ulCrc >> 8) & 0xFF)] ^ T[12][p[3] ^ (ulCrc & 0xFF)] ^ T[11][p[4]] ^ T[10][p[5]] ^
                T[9][p[6]] ^ T[8][p[7]] ^ T[7][p[8]] ^ T[6][p[9]] ^ T[5][p[10]] ^ T[4][p[11]] ^ T[3][p[12]] ^
                T[2][p[13]] ^ T[1][p[14]] ^ T[0][p[15]];
        pucBuf += 16;
        ulLen -= 16;
    }
    return Bytewise(pucBuf, ulLen, ulCrc);
}

uint32_t Folded(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc)
{
    const CrcFn pfnKernel = FoldKernel();
    return pfnKernel != nullptr ? pfnKernel(pucBuf, ulLen, ulCrc) : Slicing(pucBuf, ulLen, ulCrc);
}

bool FoldedAvailable()
{
    return FoldKernel() != nullptr;
}

std::vector<CrcPath> AvailablePaths()
{
    std::vector<CrcPath> vecPaths = {{"bytewise", Bytewise}, {"slicing16", Slicing}};
#if defined(UPDATE_CRC_X86)
    if (HasClmul()) {
        vecPaths.push_back({"pclmul128", FoldClmul128});
    }
    if (HasVclmul512()) {
        vecPaths.push_back({"vpclmul512", FoldVclmul512});
    }
#endif
#if defined(UPDATE_CRC_ARM)
    if (HasPmull()) {
        vecPaths.push_back({"pmull", FoldPmull});
    }
#endif
    return vecPaths;
}

}  // namespace crc32mpeg2

namespace {

// Which path is fastest is measured, not assumed: a carry-less multiply unit
// that is slow (some cores, an emulated CPU) can lose to the tables. Each
// path runs three times over the same 64 KiB and the best time counts; the
// paths give the same CRC, so the choice only changes the speed.
crc32mpeg2::CrcFn FastestPath()
{
    static uint8_t s_aucSample[64 * 1024];
    for (size_t i = 0; i < sizeof(s_aucSample); ++i) {
        s_aucSample[i] = static_cast<uint8_t>(i * 131u + (i >> 8));
    }
    crc32mpeg2::CrcFn pfnBest = crc32mpeg2::Folded;
    int64_t llBestNs = INT64_MAX;
    for (const crc32mpeg2::CrcPath& stPath : crc32mpeg2::AvailablePaths()) {
        if (stPath.pfnCalc == crc32mpeg2::Bytewise) continue;
        for (int iRound = 0; iRound < 3; ++iRound) {
            timespec stStart{}, stEnd{};
            clock_gettime(CLOCK_MONOTONIC, &stStart);
            volatile uint32_t ulSink = stPath.pfnCalc(s_aucSample, sizeof(s_aucSample), UPDATE_CRC_INIT);
            (void)ulSink;
            clock_gettime(CLOCK_MONOTONIC, &stEnd);
            const int64_t llNs = (stEnd.tv_sec - stStart.tv_sec) * INT64_C(1000000000) + (stEnd.tv_nsec - stStart.tv_nsec);
            if (llNs < llBestNs) {
                llBestNs = llNs;
                pfnBest = stPath.pfnCalc;
            }
        }
    }
    return pfnBest;
}

}  // namespace

uint32_t UPDATE_CrcCalc(const uint8_t* pucBuf, uint32_t ulLen, uint32_t ulCrc)
{
    static const crc32mpeg2::CrcFn s_pfnCalc = FastestPath();
    return s_pfnCalc(pucBuf, ulLen, ulCrc);
}

namespace {

// a * b modulo the polynomial, both of degree below 32, most significant
// bit first as the register holds them.
uint32_t MulMod(uint32_t ulA, uint32_t ulB)
{
    uint32_t ulProduct = 0;
    for (int iBit = 31; iBit >= 0; --iBit) {
        ulProduct = (ulProduct & 0x80000000u) ? (ulProduct << 1) ^ crc32mpeg2::kPoly : (ulProduct << 1);
        if ((ulB >> iBit) & 1u) ulProduct ^= ulA;
    }
    return ulProduct;
}

// x^(8 * ullBytes) modulo the polynomial, by squaring.
uint32_t ByteShift(uint64_t ullBytes)
{
    uint32_t ulResult = 1;        // x^0
    uint32_t ulPower = 1u << 8;   // x^8
    for (; ullBytes != 0; ullBytes >>= 1) {
        if (ullBytes & 1u) ulResult = MulMod(ulResult, ulPower);
        ulPower = MulMod(ulPower, ulPower);
    }
    return ulResult;
}

}  // namespace

uint32_t UPDATE_CrcCombine(uint32_t ulCrcA, uint32_t ulCrcB0, uint64_t ullLenB)
{
    return MulMod(ulCrcA, ByteShift(ullLenB)) ^ ulCrcB0;
}
