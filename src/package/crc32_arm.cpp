// CRC-32/MPEG-2 by carry-less multiply folding on ARMv8 (PMULL), for
// aarch64 and 32-bit ARM alike (the method and its constants:
// crc32_kernels.h). Empty where the build has no ARM kernel.

#include "package/crc32_kernels.h"

#if defined(UPDATE_CRC_ARM)

#include <arm_neon.h>
#include <sys/auxv.h>

#include <cstddef>
#include <cstdint>

#include "package/crc32.h"

#ifndef HWCAP_PMULL
#define HWCAP_PMULL (1 << 4)
#endif
#ifndef HWCAP2_PMULL
#define HWCAP2_PMULL (1 << 1)
#endif

namespace crc32mpeg2 {
namespace {

constexpr size_t kPmullLanes = 8;
constexpr CombineTable<kPmullLanes> g_stCombineNeon = MakeCombine<kPmullLanes>();
constexpr FoldPair g_stFold1Neon = MakeFold(1);
constexpr FoldPair g_stFold8Neon = MakeFold(kPmullLanes);

UPDATE_TARGET_PMULL inline uint64x2_t PairVecNeon(const FoldPair& stPair) {
    return vcombine_u64(vcreate_u64(stPair.ullLo), vcreate_u64(stPair.ullHi));
}

// Sixteen message bytes as one polynomial: lane 1 holds the first eight bytes
// as a big-endian word, lane 0 the next eight.
UPDATE_TARGET_PMULL inline uint64x2_t LoadBlockNeon(const uint8_t* pucBuf) {
    const uint64x2_t vWords = vreinterpretq_u64_u8(vrev64q_u8(vld1q_u8(pucBuf)));
    return vextq_u64(vWords, vWords, 1);
}

UPDATE_TARGET_PMULL inline uint64x2_t ClMul(uint64_t ullA, uint64_t ullB) {
    return vreinterpretq_u64_p128(vmull_p64(static_cast<poly64_t>(ullA), static_cast<poly64_t>(ullB)));
}

UPDATE_TARGET_PMULL inline uint64x2_t FoldNeon(uint64x2_t vAcc, const uint64x2_t vPair) {
    return veorq_u64(ClMul(vgetq_lane_u64(vAcc, 0), vgetq_lane_u64(vPair, 0)),
                     ClMul(vgetq_lane_u64(vAcc, 1), vgetq_lane_u64(vPair, 1)));
}

UPDATE_TARGET_PMULL inline uint32_t ReduceNeon(uint64x2_t vAcc) {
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

}  // namespace

UPDATE_TARGET_PMULL uint32_t FoldPmull(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc) {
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

bool HasPmull() {
#if defined(__aarch64__)
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#else
    return (getauxval(AT_HWCAP2) & HWCAP2_PMULL) != 0;
#endif
}

}  // namespace crc32mpeg2

#endif  // UPDATE_CRC_ARM
