// CRC-32/MPEG-2: the choice among the implementations at run time (the
// table-driven paths of crc32_portable.cpp, the folding kernels of
// crc32_x86.cpp and crc32_arm.cpp) and the combination of two parts' CRCs.

#include "package/crc32.h"

#include <time.h>

#include <cstdint>
#include <vector>

#include "package/crc32_kernels.h"

namespace crc32mpeg2 {
namespace {

// The fastest folding kernel of this CPU, or none.
CrcFn BestFoldKernel() {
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

CrcFn FoldKernel() {
    static const CrcFn s_pfnKernel = BestFoldKernel();
    return s_pfnKernel;
}

}  // namespace

uint32_t Folded(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc) {
    const CrcFn pfnKernel = FoldKernel();
    return pfnKernel != nullptr ? pfnKernel(pucBuf, ulLen, ulCrc) : Slicing(pucBuf, ulLen, ulCrc);
}

bool FoldedAvailable() { return FoldKernel() != nullptr; }

std::vector<CrcPath> AvailablePaths() {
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
crc32mpeg2::CrcFn FastestPath() {
    std::vector<uint8_t> vecSample(64 * 1024);
    for (size_t i = 0; i < vecSample.size(); ++i) {
        vecSample[i] = static_cast<uint8_t>(i * 131u + (i >> 8));
    }
    crc32mpeg2::CrcFn pfnBest = crc32mpeg2::Folded;
    int64_t llBestNs = INT64_MAX;
    for (const crc32mpeg2::CrcPath& stPath : crc32mpeg2::AvailablePaths()) {
        if (stPath.pfnCalc == crc32mpeg2::Bytewise) continue;
        for (int iRound = 0; iRound < 3; ++iRound) {
            timespec stStart{}, stEnd{};
            clock_gettime(CLOCK_MONOTONIC, &stStart);
            volatile uint32_t ulSink = stPath.pfnCalc(vecSample.data(), vecSample.size(), UPDATE_CRC_INIT);
            (void)ulSink;
            clock_gettime(CLOCK_MONOTONIC, &stEnd);
            const int64_t llNs =
                (stEnd.tv_sec - stStart.tv_sec) * INT64_C(1000000000) + (stEnd.tv_nsec - stStart.tv_nsec);
            if (llNs < llBestNs) {
                llBestNs = llNs;
                pfnBest = stPath.pfnCalc;
            }
        }
    }
    return pfnBest;
}

}  // namespace

uint32_t UPDATE_CrcCalc(const uint8_t* pucBuf, uint32_t ulLen, uint32_t ulCrc) {
    static const crc32mpeg2::CrcFn s_pfnCalc = FastestPath();
    return s_pfnCalc(pucBuf, ulLen, ulCrc);
}

namespace {

// a * b modulo the polynomial, both of degree below 32, most significant
// bit first as the register holds them.
uint32_t MulMod(uint32_t ulA, uint32_t ulB) {
    uint32_t ulProduct = 0;
    for (int iBit = 31; iBit >= 0; --iBit) {
        ulProduct = (ulProduct & 0x80000000u) ? (ulProduct << 1) ^ crc32mpeg2::kPoly : (ulProduct << 1);
        if ((ulB >> iBit) & 1u) ulProduct ^= ulA;
    }
    return ulProduct;
}

// x^(8 * ullBytes) modulo the polynomial, by squaring.
uint32_t ByteShift(uint64_t ullBytes) {
    uint32_t ulResult = 1;       // x^0
    uint32_t ulPower = 1u << 8;  // x^8
    for (; ullBytes != 0; ullBytes >>= 1) {
        if (ullBytes & 1u) ulResult = MulMod(ulResult, ulPower);
        ulPower = MulMod(ulPower, ulPower);
    }
    return ulResult;
}

}  // namespace

uint32_t UPDATE_CrcCombine(uint32_t ulCrcA, uint32_t ulCrcB0, uint64_t ullLenB) {
    return MulMod(ulCrcA, ByteShift(ullLenB)) ^ ulCrcB0;
}
