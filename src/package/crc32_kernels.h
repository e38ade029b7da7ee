#pragma once
// What the CRC's implementation files share and nothing else includes: the
// polynomial, the constants of carry-less multiply folding, and the folding
// kernels each architecture's file defines (crc32_x86.cpp, crc32_arm.cpp).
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

#include <cstddef>
#include <cstdint>

#include "package/crc32.h"

// The x86-64 kernels carry their own target attributes and run only where
// the CPU reports the instructions.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define UPDATE_CRC_X86 1
#endif

// The ARM kernel is built even where the target as a whole lacks the crypto
// extension (a generic armhf build): it carries its own target attribute and
// runs only when the kernel reports PMULL.
#if (defined(__aarch64__) || defined(__arm__)) && defined(__linux__) &&                                            \
    (defined(__ARM_FEATURE_CRYPTO) || defined(__ARM_FEATURE_AES) || (defined(__aarch64__) && defined(__GNUC__)) || \
     (defined(__arm__) && defined(__GNUC__) && !defined(__clang__) && defined(__ARM_FP) && __ARM_ARCH >= 7))
#define UPDATE_CRC_ARM 1
#endif

namespace crc32mpeg2 {

constexpr uint32_t kPoly = 0x04C11DB7u;
constexpr uint64_t kPolyFull = 0x100000000ull | kPoly;  // P(x) with its x^32 term

// x^n mod P as a polynomial of degree below 32.
constexpr uint64_t XPowMod(uint32_t ulExp) {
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
constexpr uint64_t BarrettMu() {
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

constexpr Product ClMulConst(uint64_t ullA, uint64_t ullB) {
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

constexpr FoldPair MakeFold(uint32_t ulBlocks) {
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
constexpr CombineTable<N> MakeCombine() {
    CombineTable<N> stTable{};
    for (size_t i = 0; i < N; ++i) {
        stTable.astPair[i] = MakeFold(static_cast<uint32_t>(N - 1 - i));
    }
    return stTable;
}

// The kernels carry their instruction sets as target attributes, on the
// declarations as on the definitions (a target attribute on one of them only
// would declare another version of the function). Generic code calls them
// only after the Has* test for the CPU.
#if defined(UPDATE_CRC_X86)
#define UPDATE_TARGET_CLMUL __attribute__((target("pclmul,sse4.1")))
#define UPDATE_TARGET_VCLMUL __attribute__((target("pclmul,sse4.1,avx512f,avx512bw,vpclmulqdq")))

// PCLMULQDQ on eight 128-bit lanes; whether this CPU has it (and SSE4.1).
UPDATE_TARGET_CLMUL uint32_t FoldClmul128(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc);
bool HasClmul();
// VPCLMULQDQ on four 512-bit registers (short inputs go to FoldClmul128);
// whether this CPU has it (and AVX-512 F and BW).
UPDATE_TARGET_VCLMUL uint32_t FoldVclmul512(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc);
bool HasVclmul512();
#endif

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

// PMULL on eight 128-bit lanes; whether the kernel reports the instruction.
UPDATE_TARGET_PMULL uint32_t FoldPmull(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc);
bool HasPmull();
#endif

}  // namespace crc32mpeg2
