#include "package/crc32.h"

#include <gtest/gtest.h>

#if defined(__arm__) || defined(__aarch64__)
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace crc32mpeg2 {

// Test names and failure messages show a path by its name.
void PrintTo(const CrcPath& stPath, std::ostream* pOut)
{
    *pOut << stPath.pszName;
}

}  // namespace crc32mpeg2

namespace {

using crc32mpeg2::CrcPath;

// Straight from the definition: one bit at a time, most significant first.
uint32_t BitwiseReference(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc)
{
    for (size_t i = 0; i < ulLen; ++i) {
        for (int iBit = 7; iBit >= 0; --iBit) {
            const uint32_t ulIn = ((ulCrc >> 31) ^ (pucBuf[i] >> iBit)) & 1u;
            ulCrc <<= 1;
            if (ulIn != 0) {
                ulCrc ^= 0x04C11DB7u;
            }
        }
    }
    return ulCrc;
}

uint32_t ToolEntry(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc)
{
    return UPDATE_CrcCalc(pucBuf, static_cast<uint32_t>(ulLen), ulCrc);
}

// Every implementation this CPU runs, the dispatching ones included.
std::vector<CrcPath> PathsUnderTest()
{
    std::vector<CrcPath> vecPaths = crc32mpeg2::AvailablePaths();
    vecPaths.push_back({"folded", crc32mpeg2::Folded});
    vecPaths.push_back({"UPDATE_CrcCalc", ToolEntry});
    return vecPaths;
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t ulLen)
{
    std::vector<uint8_t> vecBytes(ulLen);
    for (auto& ucByte : vecBytes) {
        ucByte = static_cast<uint8_t>(rng());
    }
    return vecBytes;
}

class CrcPathTest : public ::testing::TestWithParam<CrcPath> {};

TEST_P(CrcPathTest, CheckValueOfTheNineDigits)
{
    const char szDigits[] = "123456789";
    const auto* pucDigits = reinterpret_cast<const uint8_t*>(szDigits);
    EXPECT_EQ(GetParam().pfnCalc(pucDigits, 9, UPDATE_CRC_INIT), 0x0376E6E7u);
}

TEST_P(CrcPathTest, EmptyInputLeavesTheRunningCrc)
{
    const uint8_t aucByte[1] = {0x5A};
    for (uint32_t ulSeed : {0u, 1u, 0xFFFFFFFFu, 0x0376E6E7u, 0x80000000u}) {
        EXPECT_EQ(GetParam().pfnCalc(aucByte, 0, ulSeed), ulSeed);
        EXPECT_EQ(GetParam().pfnCalc(nullptr, 0, ulSeed), ulSeed);
    }
}

// Lengths around every block size and threshold of the kernels, then random
// lengths, each at a random offset 0..63 and with a random running CRC.
TEST_P(CrcPathTest, MatchesBytewiseAtAnyLengthAndAlignment)
{
    std::mt19937 rng(20240611u);
    std::vector<size_t> vecLengths;
    for (size_t ulBase : {0u, 16u, 32u, 64u, 128u, 256u, 512u, 1024u, 2048u, 4096u, 65536u}) {
        for (size_t ulDelta = 0; ulDelta < 20; ++ulDelta) {
            vecLengths.push_back(ulBase + ulDelta);
            if (ulBase > ulDelta) {
                vecLengths.push_back(ulBase - ulDelta);
            }
        }
    }
    vecLengths.push_back(256 * 1024);
    std::uniform_int_distribution<size_t> randLen(0, 70000);
    for (int i = 0; i < 300; ++i) {
        vecLengths.push_back(randLen(rng));
    }

    const std::vector<uint8_t> vecData = RandomBytes(rng, 256 * 1024);
    for (size_t ulLen : vecLengths) {
        const size_t ulOffset = rng() % 64;
        const uint32_t ulSeed = static_cast<uint32_t>(rng());
        const size_t ulStart = rng() % (vecData.size() - ulLen + 1);
        std::unique_ptr<uint8_t[]> pucBlock(new uint8_t[ulOffset + ulLen]);
        std::memcpy(pucBlock.get() + ulOffset, vecData.data() + ulStart, ulLen);
        const uint8_t* pucBuf = pucBlock.get() + ulOffset;

        EXPECT_EQ(GetParam().pfnCalc(pucBuf, ulLen, ulSeed), crc32mpeg2::Bytewise(pucBuf, ulLen, ulSeed))
            << "length " << ulLen << ", offset " << ulOffset << ", seed " << ulSeed;
    }
}

TEST_P(CrcPathTest, PiecesGiveTheCrcOfTheWhole)
{
    std::mt19937 rng(77u);
    for (int iCase = 0; iCase < 40; ++iCase) {
        const std::vector<uint8_t> vecData = RandomBytes(rng, rng() % 70000);
        const uint32_t ulWhole = crc32mpeg2::Bytewise(vecData.data(), vecData.size(), UPDATE_CRC_INIT);

        // Cut points at random, some of them equal (empty pieces).
        std::vector<size_t> vecCuts = {0, vecData.size()};
        const int iPieces = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < iPieces; ++i) {
            const size_t ulCut = vecData.empty() ? 0 : rng() % (vecData.size() + 1);
            vecCuts.push_back(ulCut);
            if (i % 4 == 0) {
                vecCuts.push_back(ulCut);
            }
        }
        std::sort(vecCuts.begin(), vecCuts.end());

        uint32_t ulCrc = UPDATE_CRC_INIT;
        for (size_t i = 0; i + 1 < vecCuts.size(); ++i) {
            ulCrc = GetParam().pfnCalc(vecData.data() + vecCuts[i], vecCuts[i + 1] - vecCuts[i], ulCrc);
        }
        EXPECT_EQ(ulCrc, ulWhole) << "length " << vecData.size() << " in " << vecCuts.size() - 1 << " pieces";
    }
}

INSTANTIATE_TEST_SUITE_P(AllPaths, CrcPathTest, ::testing::ValuesIn(PathsUnderTest()),
                         [](const ::testing::TestParamInfo<CrcPath>& stInfo) {
                             std::string strName = stInfo.param.pszName;
                             std::replace_if(strName.begin(), strName.end(),
                                             [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return strName;
                         });

TEST(CrcBytewise, AgreesWithTheBitwiseDefinition)
{
    std::mt19937 rng(5u);
    // Every single byte value from several registers, then random runs.
    for (uint32_t ulSeed : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        for (int iByte = 0; iByte < 256; ++iByte) {
            const uint8_t ucByte = static_cast<uint8_t>(iByte);
            ASSERT_EQ(crc32mpeg2::Bytewise(&ucByte, 1, ulSeed), BitwiseReference(&ucByte, 1, ulSeed))
                << "byte " << iByte << ", seed " << ulSeed;
        }
    }
    for (int iCase = 0; iCase < 50; ++iCase) {
        const std::vector<uint8_t> vecData = RandomBytes(rng, rng() % 5000);
        const uint32_t ulSeed = static_cast<uint32_t>(rng());
        EXPECT_EQ(crc32mpeg2::Bytewise(vecData.data(), vecData.size(), ulSeed),
                  BitwiseReference(vecData.data(), vecData.size(), ulSeed))
            << "length " << vecData.size();
    }
}

#if defined(__x86_64__)
TEST(CrcPaths, FoldingIsUsedWhereTheCpuHasCarrylessMultiply)
{
    __builtin_cpu_init();
    const bool bClmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    EXPECT_EQ(crc32mpeg2::FoldedAvailable(), bClmul);
}
#endif

#if defined(__arm__) || defined(__aarch64__)
// A generic build carries the PMULL kernel and takes it wherever the kernel
// reports the instruction. With UPDATE_TEST_EXPECT_PMULL set (the runs under
// qemu-arm with a chosen CPU) the CPU must be the one expected, so that the
// run does test the path it names.
TEST(CrcPaths, FoldingIsUsedWhereTheCpuHasPmull)
{
#if defined(__aarch64__)
    const bool bPmull = (getauxval(AT_HWCAP) & (1ul << 4)) != 0;  // HWCAP_PMULL
#else
    const bool bPmull = (getauxval(AT_HWCAP2) & (1ul << 1)) != 0;  // HWCAP2_PMULL
#endif
    if (const char* pszExpect = std::getenv("UPDATE_TEST_EXPECT_PMULL")) {
        ASSERT_EQ(bPmull, std::string(pszExpect) == "1") << "CPU other than expected";
    }
    EXPECT_EQ(crc32mpeg2::FoldedAvailable(), bPmull);
    const std::vector<CrcPath> vecPaths = crc32mpeg2::AvailablePaths();
    EXPECT_EQ(std::string(vecPaths.back().pszName) == "pmull", bPmull);
}
#endif

}  // namespace
