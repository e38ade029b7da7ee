// Throughput of the package CRC.
//
//   crc64M/<path>     every CRC implementation over one 64 MiB random buffer,
//                     and ISA-L's crc32_ieee over the same buffer
//   crc256K/<path>    the same over the tool's 256 KiB read buffer
//   file256M/read     a cached 256 MiB file read through one 256 KiB buffer
//   file256M/read+crc the same with UPDATE_CrcCalc over every buffer, the
//                     tool's streaming fallback (UPDATE_CrcStreamFile)
//   file256M/mapped   the CRC folded from 4 MiB read-only mappings of the
//                     file populated at once (UPDATE_CrcMappedFile with
//                     MAP_POPULATE), as the tool checks a package
//   file256M/mapped-faulted  the same, the pages mapped by page faults
//
// Every buffer is page-aligned (PageBuffer): read(2) into a block a few bytes
// past a page boundary, where malloc puts large blocks, is several times
// slower on some kernels.
//
// At the end it prints the ratios the CRC is held to, from the median of the
// repetitions (--benchmark_repetitions) in this one run.

#include "common/page_buffer.h"
#include "package/crc32.h"
#include "package/pack_digest.h"
#include "package/pack_format.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <isa-l/crc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kBufferBytes = 64u << 20;
constexpr size_t kReadBytes = 256u << 10;
constexpr size_t kFileBytes = 256u << 20;

// CRC-32/MPEG-2 is ISA-L's crc32_ieee without its inversion on entry and exit.
uint32_t IsalMpeg2(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc)
{
    return ~crc32_ieee(~ulCrc, pucBuf, ulLen);
}

uint32_t ToolEntry(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc)
{
    return UPDATE_CrcCalc(pucBuf, static_cast<uint32_t>(ulLen), ulCrc);
}

void BmCrc(benchmark::State& state, crc32mpeg2::CrcFn pfnCalc, const std::vector<uint8_t>* pvecData, size_t ulLen)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(pfnCalc(pvecData->data(), ulLen, UPDATE_CRC_INIT));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ulLen));
}

// Reads the whole file from its start through one 256 KiB buffer, with the CRC
// over every buffer or without.
void BmFile(benchmark::State& state, int iFd, bool bCrc)
{
    PageBuffer buffer(kReadBytes);
    for (auto _ : state) {
        uint32_t ulCrc = UPDATE_CRC_INIT;
        uint64_t ullOffset = 0;
        if (bCrc) {
            if (UPDATE_CrcStreamFile(iFd, &ullOffset, UINT64_MAX, &ulCrc, &buffer) != 1) {
                state.SkipWithError("read failed");
                break;
            }
        } else {
            if (lseek(iFd, 0, SEEK_SET) != 0) {
                state.SkipWithError("lseek failed");
                break;
            }
            for (ssize_t lRead; (lRead = read(iFd, buffer.data(), buffer.size())) > 0;) {
                ullOffset += static_cast<uint64_t>(lRead);
            }
        }
        benchmark::DoNotOptimize(ulCrc);
        benchmark::DoNotOptimize(buffer.data());
        if (ullOffset != kFileBytes) {
            state.SkipWithError("short read of the test file");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}

// The CRC of the whole file folded from its mappings.
void BmMapped(benchmark::State& state, int iFd, int iMapFlags)
{
    for (auto _ : state) {
        uint32_t ulCrc = UPDATE_CRC_INIT;
        uint64_t ullOffset = 0;
        if (UPDATE_CrcMappedFile(iFd, &ullOffset, &ulCrc, iMapFlags) != 0 || ullOffset != kFileBytes) {
            state.SkipWithError("the file could not be mapped");
            break;
        }
        benchmark::DoNotOptimize(ulCrc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
}

// The payload CRC pass as the tool and fwpack make it (UPDATE_CountPackCrc):
// mapping or reading as it measured on its first pass in this process.
void BmToolPass(benchmark::State& state, int iFd)
{
    for (auto _ : state) {
        uint32_t ulCrc = 0;
        if (UPDATE_CountPackCrc(iFd, &ulCrc) != 0) {
            state.SkipWithError("the CRC pass failed");
            break;
        }
        benchmark::DoNotOptimize(ulCrc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kFileBytes - PACK_HEAD_SIZE));
}

// Console output as usual, and the bytes per second of every repetition kept
// by benchmark name (without the "/real_time" that the timing mode adds).
class RateCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& vecRuns) override
    {
        for (const Run& stRun : vecRuns) {
            const auto it = stRun.counters.find("bytes_per_second");
            if (stRun.run_type == Run::RT_Iteration && !stRun.error_occurred && it != stRun.counters.end()) {
                std::string strName = stRun.run_name.str();
                const std::string strSuffix = "/real_time";
                if (strName.size() > strSuffix.size() &&
                    strName.compare(strName.size() - strSuffix.size(), strSuffix.size(), strSuffix) == 0) {
                    strName.resize(strName.size() - strSuffix.size());
                }
                m_mapRates[strName].push_back(it->second.value);
            }
        }
        ConsoleReporter::ReportRuns(vecRuns);
    }

    // Median bytes per second of a benchmark, 0 when it did not run.
    double Rate(const std::string& strName) const
    {
        const auto it = m_mapRates.find(strName);
        if (it == m_mapRates.end() || it->second.empty()) {
            return 0.0;
        }
        std::vector<double> vecRates = it->second;
        std::sort(vecRates.begin(), vecRates.end());
        const size_t ulMid = vecRates.size() / 2;
        return vecRates.size() % 2 ? vecRates[ulMid] : (vecRates[ulMid - 1] + vecRates[ulMid]) / 2.0;
    }

    const std::map<std::string, std::vector<double>>& Rates() const { return m_mapRates; }

private:
    std::map<std::string, std::vector<double>> m_mapRates;
};

void PrintRatio(const char* pszWhat, double dRatio, double dTarget, bool bAtMost)
{
    const bool bMet = dRatio > 0.0 && (bAtMost ? dRatio <= dTarget : dRatio >= dTarget);
    std::printf("  %-44s %6.2f   target %s %.1f   %s\n", pszWhat, dRatio, bAtMost ? "<=" : ">=", dTarget,
                bMet ? "met" : "NOT MET");
}

// A 256 MiB file of the buffer's bytes, already unlinked so that it goes away
// with the process, and read once so that its pages are cached.
int MakeCachedFile(const std::vector<uint8_t>& vecData)
{
    const char* pszDir = std::getenv("TMPDIR");
    std::string strPath = std::string(pszDir != nullptr && *pszDir != '\0' ? pszDir : "/tmp") + "/crc32_bench.XXXXXX";
    const int iFd = mkstemp(strPath.data());
    if (iFd < 0) {
        std::perror("mkstemp");
        return -1;
    }
    unlink(strPath.c_str());
    for (size_t ulDone = 0; ulDone < kFileBytes;) {
        const size_t ulChunk = std::min(vecData.size(), kFileBytes - ulDone);
        const ssize_t lWritten = write(iFd, vecData.data(), ulChunk);
        if (lWritten <= 0) {
            std::perror("write");
            close(iFd);
            return -1;
        }
        ulDone += static_cast<size_t>(lWritten);
    }
    PageBuffer buffer(kReadBytes);
    lseek(iFd, 0, SEEK_SET);
    while (read(iFd, buffer.data(), buffer.size()) > 0) {
    }
    return iFd;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }

    std::vector<uint8_t> vecData(kBufferBytes);
    std::mt19937_64 rng(0x5eed);
    for (size_t i = 0; i < vecData.size(); i += 8) {
        const uint64_t ullWord = rng();
        for (size_t j = 0; j < 8; ++j) {
            vecData[i + j] = static_cast<uint8_t>(ullWord >> (8 * j));
        }
    }

    // Every subject must give the same CRC before it is timed.
    std::vector<crc32mpeg2::CrcPath> vecPaths = crc32mpeg2::AvailablePaths();
    vecPaths.push_back({"folded", crc32mpeg2::Folded});
    vecPaths.push_back({"UPDATE_CrcCalc", ToolEntry});
    vecPaths.push_back({"isal_crc32_ieee", IsalMpeg2});
    const uint32_t ulExpected = crc32mpeg2::Bytewise(vecData.data(), vecData.size(), UPDATE_CRC_INIT);
    for (const auto& stPath : vecPaths) {
        const uint32_t ulCrc = stPath.pfnCalc(vecData.data(), vecData.size(), UPDATE_CRC_INIT);
        if (ulCrc != ulExpected) {
            std::fprintf(stderr, "%s gives 0x%08X over the buffer, the byte-wise table 0x%08X\n", stPath.pszName,
                         ulCrc, ulExpected);
            return 1;
        }
    }
    const char szDigits[] = "123456789";
    if (IsalMpeg2(reinterpret_cast<const uint8_t*>(szDigits), 9, UPDATE_CRC_INIT) != 0x0376E6E7u) {
        std::fprintf(stderr, "~crc32_ieee(0, ...) is not CRC-32/MPEG-2 here\n");
        return 1;
    }

    const int iFd = MakeCachedFile(vecData);
    if (iFd < 0) {
        return 1;
    }

    for (const auto& stPath : vecPaths) {
        benchmark::RegisterBenchmark((std::string("crc64M/") + stPath.pszName).c_str(), BmCrc, stPath.pfnCalc,
                                     &vecData, kBufferBytes)
            ->UseRealTime();
    }
    for (const auto& stPath : vecPaths) {
        if (stPath.pfnCalc != crc32mpeg2::Bytewise) {
            benchmark::RegisterBenchmark((std::string("crc256K/") + stPath.pszName).c_str(), BmCrc, stPath.pfnCalc,
                                         &vecData, kReadBytes)
                ->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("file256M/read", BmFile, iFd, false)->UseRealTime();
    benchmark::RegisterBenchmark("file256M/read+crc", BmFile, iFd, true)->UseRealTime();
    benchmark::RegisterBenchmark("file256M/mapped", BmMapped, iFd, MAP_POPULATE)->UseRealTime();
    benchmark::RegisterBenchmark("file256M/mapped-faulted", BmMapped, iFd, 0)->UseRealTime();
    benchmark::RegisterBenchmark("file256M/tool-pass", BmToolPass, iFd)->UseRealTime();

    RateCollector stReporter;
    benchmark::RunSpecifiedBenchmarks(&stReporter);
    benchmark::Shutdown();
    close(iFd);

    const double dBytewise = stReporter.Rate("crc64M/bytewise");
    const double dSlicing = stReporter.Rate("crc64M/slicing16");
    const double dFolded = stReporter.Rate("crc64M/folded");
    const double dIsal = stReporter.Rate("crc64M/isal_crc32_ieee");
    const double dRead = stReporter.Rate("file256M/read");
    const double dReadCrc = stReporter.Rate("file256M/read+crc");
    const double dMapped = stReporter.Rate("file256M/mapped");

    std::printf("\nMedian throughput, GB/s (10^9 bytes per second):\n");
    for (const auto& [strName, vecRates] : stReporter.Rates()) {
        std::printf("  %-44s %7.2f\n", strName.c_str(), stReporter.Rate(strName) / 1e9);
    }
    std::printf("\nRatios (one run, %s folding):\n", crc32mpeg2::FoldedAvailable() ? "with" : "WITHOUT");
    PrintRatio("slicing16 / bytewise (64 MiB)", dBytewise > 0 ? dSlicing / dBytewise : 0.0, 4.0, false);
    PrintRatio("folded / isal crc32_ieee (64 MiB)", dIsal > 0 ? dFolded / dIsal : 0.0, 0.7, false);
    PrintRatio("time of read+crc / time of read (256 MiB)", dReadCrc > 0 ? dRead / dReadCrc : 0.0, 2.0, true);
    PrintRatio("time of mapped crc / time of read (256 MiB)", dMapped > 0 ? dRead / dMapped : 0.0, 1.3, true);
    std::printf("  %-44s %6.2f   (mapping is the faster way here when below 1)\n", "time of mapped / time of read+crc",
                dMapped > 0 ? dReadCrc / dMapped : 0.0);
    const double dTool = stReporter.Rate("file256M/tool-pass");
    const UPDATE_PassMode eMode = UPDATE_FilePassMode();
    std::printf("  %-44s %6.2f   (the pass measured and took: %s)\n", "time of the tool's pass / time of read+crc",
                dTool > 0 ? dReadCrc / dTool : 0.0,
                eMode == UPDATE_PassMode::kMap    ? "mapping"
                : eMode == UPDATE_PassMode::kRead ? "reading"
                                                  : "not decided");
    return 0;
}
