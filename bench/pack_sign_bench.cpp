// What the signature check adds to the install of a 64 MiB package.
//
//   check/crc        UPDATE_CheckPackCrc, the payload check every package
//                    already gets (the peer)
//   check/signature  UPDATE_CheckPackSign with one trusted key: reading the
//                    key, SHA-256 over the file, one ECDSA P-256 verification
//   sha256/64M       mbed TLS's SHA-256 over the same bytes in memory
//
// The package is a file in TMPDIR (default /tmp), read once beforehand so that
// its pages are cached, as a fetched package lies in memory on the device.
// At the end it prints the median time of each and the ratio to the CRC check.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/mbedtls_context.h"
#include "common/unique_fd.h"
#include "package/crc32.h"
#include "package/pack_sign.h"

namespace {

constexpr size_t kPayloadBytes = 64u << 20;

struct Fixture {
    std::string dir, package, trust;
    uint32_t ulCrc = 0;
    std::vector<uint8_t> payload;
};

bool WriteAll(int iFd, const void* pData, size_t ulLen) {
    const auto* puc = static_cast<const uint8_t*>(pData);
    while (ulLen > 0) {
        ssize_t n = write(iFd, puc, ulLen);
        if (n <= 0) return false;
        puc += n;
        ulLen -= static_cast<size_t>(n);
    }
    return true;
}

// A package of one 64 MiB member signed by a fresh key whose public half is
// the only file of the trust directory.
bool MakeFixture(Fixture* pFix) {
    const char* pszTmp = std::getenv("TMPDIR");
    std::string templ = std::string(pszTmp && *pszTmp ? pszTmp : "/tmp") + "/pack_sign_bench.XXXXXX";
    if (!mkdtemp(templ.data())) return false;
    pFix->dir = templ;
    pFix->package = pFix->dir + "/Program.bin";
    pFix->trust = pFix->dir + "/keys";
    if (mkdir(pFix->trust.c_str(), 0755) != 0) return false;

    pFix->payload.resize(kPayloadBytes);
    std::mt19937_64 rng(0x5eed);
    for (size_t i = 0; i < kPayloadBytes; i += 8) {
        const uint64_t ullWord = rng();
        std::memcpy(&pFix->payload[i], &ullWord, 8);
    }
    pFix->ulCrc = UPDATE_CrcCalc(pFix->payload.data(), kPayloadBytes, UPDATE_CRC_INIT);

    MbedRandom random;
    MbedPk key;
    if (random.Seed("", 0) != 0 || mbedtls_pk_setup(key.get(), mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(*key.get()), MbedRandom::Random, &random) != 0) {
        return false;
    }
    unsigned char aucPem[1024] = {};
    if (mbedtls_pk_write_pubkey_pem(key.get(), aucPem, sizeof(aucPem)) != 0) return false;
    const std::string pubPath = pFix->trust + "/maker.pem";
    {
        UniqueFd fd(open(pubPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        if (!fd || !WriteAll(fd.get(), aucPem, std::strlen(reinterpret_cast<char*>(aucPem)))) return false;
    }
    PackKey pub;
    std::string error;
    if (pub.LoadPublic(pubPath.c_str(), &error) != 0) return false;

    UPDATE_PACK_HEAD_S stHead;
    std::memset(&stHead, 0, sizeof(stHead));
    std::snprintf(stHead.szVersionInfo, sizeof(stHead.szVersionInfo), "INNER$S$R0116P01$%u",
                  static_cast<unsigned>(pFix->ulCrc));
    std::snprintf(stHead.szCompatList, sizeof(stHead.szCompatList), "DVR-A");
    stHead.ulFileNum = 1;
    std::snprintf(stHead.astFile[0].FileName, sizeof(stHead.astFile[0].FileName), "program.img");
    stHead.astFile[0].FileLength = static_cast<uint32_t>(kPayloadBytes);
    stHead.astFile[0].FileOffset = PACK_HEAD_SIZE;
    UPDATE_PACK_SIGN_S stSign;
    std::memset(&stSign, 0, sizeof(stSign));
    std::memcpy(stSign.szMagic, PACK_SIGN_MAGIC, PACK_SIGN_MAGIC_LEN);
    std::memcpy(stSign.aucKeyId, pub.Id(), PACK_SIGN_KEY_ID_LEN);
    std::memcpy(reinterpret_cast<uint8_t*>(&stHead) + PACK_SIGN_OFFSET, &stSign, sizeof(stSign));

    UniqueFd fd(open(pFix->package.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    if (!fd || !WriteAll(fd.get(), &stHead, sizeof(stHead)) ||
        !WriteAll(fd.get(), pFix->payload.data(), kPayloadBytes)) {
        return false;
    }
    uint8_t aucDigest[PACK_SIGN_DIGEST_LEN];
    unsigned char aucSig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t ulSigLen = 0;
    if (UPDATE_PackDigest(fd.get(), aucDigest) != 0 ||
        UPDATE_PkSign(key.get(), MBEDTLS_MD_SHA256, aucDigest, sizeof(aucDigest), aucSig, sizeof(aucSig), &ulSigLen,
                      &random) != 0 ||
        ulSigLen > PACK_SIGN_MAX_LEN) {
        return false;
    }
    stSign.ulSigLen = static_cast<uint32_t>(ulSigLen);
    std::memcpy(stSign.aucSig, aucSig, ulSigLen);
    if (UPDATE_CanonicalizeSignature(&stSign) != 0) return false;
    return pwrite(fd.get(), &stSign, sizeof(stSign), PACK_SIGN_OFFSET) == static_cast<ssize_t>(sizeof(stSign));
}

void RemoveFixture(const Fixture& fix) {
    unlink((fix.trust + "/maker.pem").c_str());
    rmdir(fix.trust.c_str());
    unlink(fix.package.c_str());
    rmdir(fix.dir.c_str());
}

void BmCrc(benchmark::State& state, const Fixture* pFix) {
    for (auto _ : state) {
        if (UPDATE_CheckPackCrc(pFix->ulCrc, pFix->package.c_str()) != 0) state.SkipWithError("CRC check failed");
    }
}

void BmSign(benchmark::State& state, const Fixture* pFix) {
    for (auto _ : state) {
        if (UPDATE_CheckPackSign(pFix->package.c_str(), pFix->trust.c_str()) != 0) {
            state.SkipWithError("signature check failed");
        }
    }
}

void BmSha(benchmark::State& state, const Fixture* pFix) {
    uint8_t aucDigest[32];
    for (auto _ : state) {
        UPDATE_Sha256(pFix->payload.data(), pFix->payload.size(), aucDigest);
        benchmark::DoNotOptimize(aucDigest);
    }
}

// Console output as usual; the real and the CPU time of every repetition kept
// by name (on a busy machine the CPU time is the steadier figure).
class TimeCollector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& vecRuns) override {
        for (const Run& stRun : vecRuns) {
            if (stRun.run_type == Run::RT_Iteration && !stRun.error_occurred) {
                std::string name = stRun.run_name.str();
                const std::string suffix = "/real_time";
                if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                    name.resize(name.size() - suffix.size());
                }
                m_times[name].push_back(stRun.GetAdjustedRealTime());
                m_cpuTimes[name].push_back(stRun.GetAdjustedCPUTime());
            }
        }
        ConsoleReporter::ReportRuns(vecRuns);
    }
    double Median(const std::string& name, bool bCpu = false) const {
        const auto& times = bCpu ? m_cpuTimes : m_times;
        auto it = times.find(name);
        if (it == times.end() || it->second.empty()) return 0.0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
    }

private:
    std::map<std::string, std::vector<double>> m_times;
    std::map<std::string, std::vector<double>> m_cpuTimes;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    Fixture fix;
    if (!MakeFixture(&fix)) {
        std::fprintf(stderr, "cannot make the signed test package\n");
        RemoveFixture(fix);
        return 1;
    }
    // Both checks must pass before they are timed; the first read caches the file.
    if (UPDATE_CheckPackCrc(fix.ulCrc, fix.package.c_str()) != 0 ||
        UPDATE_CheckPackSign(fix.package.c_str(), fix.trust.c_str()) != 0) {
        std::fprintf(stderr, "the test package does not pass its checks\n");
        RemoveFixture(fix);
        return 1;
    }

    benchmark::RegisterBenchmark("check/crc", BmCrc, &fix)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("check/signature", BmSign, &fix)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("sha256/64M", BmSha, &fix)->Unit(benchmark::kMillisecond)->UseRealTime();
    TimeCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    RemoveFixture(fix);

    std::printf("\n64 MiB package, medians of this run (real time, CPU time):\n");
    const double dCrc = reporter.Median("check/crc"), dCrcCpu = reporter.Median("check/crc", true);
    const double dSign = reporter.Median("check/signature"), dSignCpu = reporter.Median("check/signature", true);
    std::printf("  CRC check (every package)        %8.1f ms %8.1f ms\n", dCrc, dCrcCpu);
    std::printf("  signature check (added)          %8.1f ms %8.1f ms   %.1f x the CRC check (CPU)\n", dSign,
                dSignCpu, dCrcCpu > 0 ? dSignCpu / dCrcCpu : 0.0);
    std::printf("  of it SHA-256 in memory          %8.1f ms %8.1f ms\n", reporter.Median("sha256/64M"),
                reporter.Median("sha256/64M", true));
    return 0;
}
