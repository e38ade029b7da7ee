// The digests computed as a package goes by (the copy, a download, one pass
// over the tool's own copy) against the separate passes the checks made
// before: the payload CRC from offset 4096 and the signature's SHA-256 of
// everything but bytes 1972..2047.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/shell_quote.h"
#include "common/unique_fd.h"
#include "package/crc32.h"
#include "package/pack_digest.h"
#include "package/pack_format.h"
#include "package/pack_sign.h"
#include "package_test_util.h"
#include "run_scope.h"
#include "test_support.h"

using namespace pkgtest;
using namespace testsupport;

namespace {

struct Separate {
    uint32_t ulCrc = 0;
    uint8_t aucSha[PACK_SIGN_DIGEST_LEN] = {};
};

// What the checks computed in passes of their own.
Separate SeparatePasses(const std::string& path) {
    Separate st;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    EXPECT_EQ(UPDATE_CountPackCrc(fd.get(), &st.ulCrc), 0);
    EXPECT_EQ(UPDATE_PackDigest(fd.get(), st.aucSha), 0);
    return st;
}

// The file's bytes fed to a digester in pieces of random sizes, as a copy
// or a download hands them over.
UPDATE_PACK_DIGESTS_S Streamed(const std::string& bytes, unsigned seed) {
    PackDigester digester(true);
    std::mt19937 random(seed);
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + random() % 9000);
        digester.Add(at, reinterpret_cast<const uint8_t*>(bytes.data()) + at, n);
        at += n;
    }
    return digester.Finish();
}

UPDATE_PACK_DIGESTS_S OnePass(const std::string& path, bool bWithSha = true) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    UPDATE_PACK_DIGESTS_S st;
    EXPECT_EQ(UPDATE_DigestPackFd(fd.get(), bWithSha, &st), 0);
    return st;
}

bool SameSha(const UPDATE_PACK_DIGESTS_S& a, const uint8_t* pucB) {
    return a.bHasSha && std::memcmp(a.aucSha, pucB, PACK_SIGN_DIGEST_LEN) == 0;
}

// A package of ulSize bytes: a header with one member behind it, and the
// magic of a signature block (so that the SHA-256 is taken) unless unsigned.
std::string PackageOf(std::size_t ulSize, unsigned seed, bool bSignBlock = true) {
    std::string bytes = MakeHeader("INNER$S$R0116P01$0", "DVR-A", 1);
    if (bSignBlock) std::memcpy(&bytes[PACK_SIGN_OFFSET], PACK_SIGN_MAGIC, PACK_SIGN_MAGIC_LEN);
    if (ulSize > PACK_HEAD_SIZE) {
        PutDesc(bytes, 0, "program", static_cast<uint32_t>(ulSize - PACK_HEAD_SIZE), PACK_HEAD_SIZE);
        bytes += Pattern(ulSize - PACK_HEAD_SIZE, seed);
    }
    bytes.resize(ulSize);
    return bytes;
}

class PassModes : public ::testing::TestWithParam<UPDATE_PassMode> {
protected:
    void SetUp() override { m_run.Run().ePassMode = GetParam(); }
    testsupport::RunScope m_run;
    TempDir dir;
};

}  // namespace

// Sizes around the ranges' edges (inside the signed prefix, inside the
// signature, inside the header, one payload byte) and ones of many windows
// with an odd tail, each streamed and passed in every mode.
TEST_P(PassModes, DigestsEqualSeparatePasses) {
    const std::size_t sizes[] = {1000,
                                 PACK_SIGN_UNCOVERED_BEGIN + 10,
                                 PACK_SIGN_UNCOVERED_END + 5,
                                 PACK_HEAD_SIZE,
                                 PACK_HEAD_SIZE + 1,
                                 5 * 4096 + 17,
                                 3 * PACK_MAP_WINDOW_SIZE + 12345,
                                 9 * PACK_MAP_WINDOW_SIZE + 4096};
    for (std::size_t ulSize : sizes) {
        SCOPED_TRACE(ulSize);
        const std::string bytes = PackageOf(ulSize, static_cast<unsigned>(ulSize));
        const std::string path = dir / "Program.bin";
        WriteFile(path, bytes);
        const Separate want = SeparatePasses(path);
        const UPDATE_PACK_DIGESTS_S streamed = Streamed(bytes, 7);
        ASSERT_TRUE(streamed.bValid);
        EXPECT_EQ(streamed.ullBytes, ulSize);
        EXPECT_EQ(streamed.ulCrc, want.ulCrc);
        EXPECT_TRUE(SameSha(streamed, want.aucSha));
        const UPDATE_PACK_DIGESTS_S passed = OnePass(path);
        EXPECT_EQ(passed.ulCrc, want.ulCrc);
        EXPECT_TRUE(SameSha(passed, want.aucSha));
        EXPECT_EQ(passed.ullBytes, ulSize);
        uint32_t ulCrc = 0;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(UPDATE_CountPackCrcPass(fd.get(), &ulCrc), 0);
        EXPECT_EQ(ulCrc, want.ulCrc);
    }
}

INSTANTIATE_TEST_SUITE_P(AllModes, PassModes,
                         ::testing::Values(UPDATE_PassMode::kMeasure, UPDATE_PassMode::kMap, UPDATE_PassMode::kRead));

// A byte changed in each range moves exactly the digests that cover it.
TEST(PackDigest, ACorruptedByteShowsInTheDigestsThatCoverIt) {
    const std::string good = PackageOf(PACK_HEAD_SIZE + 3 * 65536 + 3, 11);
    const UPDATE_PACK_DIGESTS_S base = Streamed(good, 1);
    const struct {
        const char* name;
        std::size_t at;
        bool bCrcMoves;
        bool bShaMoves;
    } cases[] = {
        {"version text", 10, false, true},
        {"compatible list", 300, false, true},
        {"signature key id", 1930, false, true},
        {"signature length", PACK_SIGN_UNCOVERED_BEGIN, false, false},
        {"signature bytes", PACK_SIGN_UNCOVERED_END - 1, false, false},
        {"descriptor table", 2100, false, true},
        {"first payload byte", PACK_HEAD_SIZE, true, true},
        {"last byte", good.size() - 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        bad[c.at] = static_cast<char>(bad[c.at] ^ 0x20);
        const UPDATE_PACK_DIGESTS_S got = Streamed(bad, 2);
        ASSERT_TRUE(got.bValid);
        EXPECT_EQ(got.ulCrc != base.ulCrc, c.bCrcMoves);
        EXPECT_EQ(std::memcmp(got.aucSha, base.aucSha, PACK_SIGN_DIGEST_LEN) != 0, c.bShaMoves);
    }
}

// A header without a signature block: the signature check refuses such a
// package before it asks for a digest, so none is taken; the CRC is.
TEST(PackDigest, NoSha256ForAHeaderWithoutSignatureBlock) {
    const std::string bytes = PackageOf(PACK_HEAD_SIZE + 70000, 6, false);
    const UPDATE_PACK_DIGESTS_S st = Streamed(bytes, 4);
    ASSERT_TRUE(st.bValid);
    EXPECT_TRUE(st.bNoSignBlock);
    EXPECT_FALSE(st.bHasSha);
    EXPECT_EQ(st.ulCrc, Streamed(PackageOf(PACK_HEAD_SIZE + 70000, 6), 5).ulCrc) << "the header is not in the CRC";
    const UPDATE_PACK_DIGESTS_S withBlock = Streamed(PackageOf(PACK_HEAD_SIZE + 70000, 6), 5);
    EXPECT_FALSE(withBlock.bNoSignBlock);
    EXPECT_TRUE(withBlock.bHasSha);
}

TEST(PackDigest, BytesOutOfOrderSpoilTheDigests) {
    const std::string bytes = PackageOf(PACK_HEAD_SIZE + 1000, 3);
    const auto* puc = reinterpret_cast<const uint8_t*>(bytes.data());
    const struct {
        const char* name;
        std::size_t secondAt;
    } cases[] = {{"a gap", 600}, {"a rewrite", 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackDigester digester(true);
        digester.Add(0, puc, 500);
        digester.Add(c.secondAt, puc + c.secondAt, bytes.size() - c.secondAt);
        EXPECT_FALSE(digester.Finish().bValid);
    }
    PackDigester crcOnly(false);
    crcOnly.Add(0, puc, bytes.size());
    const UPDATE_PACK_DIGESTS_S st = crcOnly.Finish();
    EXPECT_TRUE(st.bValid);
    EXPECT_FALSE(st.bHasSha) << "no SHA-256 where the device trusts no key";
}

// Offered digests stand for one file as it was: another file, or the same
// one changed since, gets none.
TEST(PackDigest, OfferedDigestsOnlyForTheUnchangedFile) {
    TempDir dir;
    const std::string path = dir / "pkg";
    const std::string bytes = PackageOf(PACK_HEAD_SIZE + 500, 4);
    WriteFile(path, bytes);
    const UPDATE_PACK_DIGESTS_S st = Streamed(bytes, 3);
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);

    UPDATE_OfferPackDigests(fd.get(), st);
    UPDATE_PACK_DIGESTS_S got;
    ASSERT_TRUE(UPDATE_TakeOfferedDigests(fd.get(), &got));
    EXPECT_EQ(got.ulCrc, st.ulCrc);
    EXPECT_FALSE(UPDATE_TakeOfferedDigests(fd.get(), &got)) << "taken once";

    UPDATE_OfferPackDigests(fd.get(), st);
    WriteFile(dir / "other", bytes);
    UniqueFd other(::open((dir / "other").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(UPDATE_TakeOfferedDigests(other.get(), &got));

    UPDATE_OfferPackDigests(fd.get(), st);
    ASSERT_EQ(::pwrite(fd.get(), "x", 1, static_cast<off_t>(bytes.size())), 1);
    EXPECT_FALSE(UPDATE_TakeOfferedDigests(fd.get(), &got)) << "the file grew";

    UPDATE_PACK_DIGESTS_S shorter = st;
    shorter.ullBytes -= 1;
    UPDATE_OfferPackDigests(fd.get(), shorter);
    EXPECT_FALSE(UPDATE_TakeOfferedDigests(fd.get(), &got)) << "digests of another length";
}

namespace {

int RunShell(const std::string& cmd) {
    int status = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The signature gate with the SHA-256 computed while streaming decides as
// the one that reads the file: a signed package passes, a byte changed in
// the signed range is refused, one in the signature's own bytes is not
// signed over.
TEST(PackDigest, SignatureCheckedWithTheStreamedDigest) {
    TempDir dir;
    const std::string key = dir / "maker.key";
    const std::string trust = dir / "keys";
    std::filesystem::create_directory(trust);
    ASSERT_EQ(RunShell("openssl ecparam -name prime256v1 -genkey -noout -out " + ShellQuote(key) +
                       " && openssl ec -in " + ShellQuote(key) + " -pubout -out " + ShellQuote(trust + "/maker.pem")),
              0);
    const std::string bin = dir / "Program.bin";
    WriteFile(bin, PackageOf(PACK_HEAD_SIZE + 70000, 5));
    ASSERT_EQ(RunShell(ShellQuote(std::string(UPDATE_TEST_BINARY_DIR) + "/fwpack") + " sign --key " + ShellQuote(key) +
                       " " + ShellQuote(bin)),
              0);
    const std::string good = ReadFile(bin);
    ScratchLog log(dir);

    const struct {
        const char* name;
        std::size_t at;  // 0: unchanged
        int iWant;
    } cases[] = {{"as signed", 0, 0},
                 {"payload byte", PACK_HEAD_SIZE + 100, UPDATE_SIGN_REFUSED},
                 {"descriptor byte", 2060, UPDATE_SIGN_REFUSED},
                 {"version byte", 3, UPDATE_SIGN_REFUSED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        if (c.at != 0) bytes[c.at] = static_cast<char>(bytes[c.at] ^ 1);
        const UPDATE_PACK_DIGESTS_S st = Streamed(bytes, 9);
        ASSERT_TRUE(st.bHasSha);
        UPDATE_PACK_HEAD_S stHead;
        std::memcpy(&stHead, bytes.data(), sizeof(stHead));
        EXPECT_EQ(UPDATE_CheckPackSignDigest(stHead, sizeof(stHead), st.aucSha, bin.c_str(), trust.c_str(), false),
                  c.iWant);
        WriteFile(bin, bytes);
        EXPECT_EQ(UPDATE_CheckPackSign(bin.c_str(), trust.c_str()), c.iWant) << "as the reading check decides";
    }
}

// Parts of a stream computed apart and joined give the CRC of the whole.
TEST(PackDigest, CrcOfPartsJoinsToTheWhole) {
    const std::string bytes = Pattern(100000, 21);
    const auto* puc = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t ulWhole = UPDATE_CrcCalc(puc, static_cast<uint32_t>(bytes.size()), UPDATE_CRC_INIT);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{4095}, std::size_t{65536},
                            bytes.size() - 1, bytes.size()}) {
        SCOPED_TRACE(cut);
        const uint32_t ulA = UPDATE_CrcCalc(puc, static_cast<uint32_t>(cut), UPDATE_CRC_INIT);
        const uint32_t ulB0 = UPDATE_CrcCalc(puc + cut, static_cast<uint32_t>(bytes.size() - cut), 0);
        EXPECT_EQ(UPDATE_CrcCombine(ulA, ulB0, bytes.size() - cut), ulWhole);
    }
}

TEST(PackDigest, PayloadCrcInPartsEqualsOnePass) {
    TempDir dir;
    const std::string path = dir / "Program.bin";
    for (std::size_t ulSize : {std::size_t{PACK_HEAD_SIZE + 100}, std::size_t{70u << 20} + 12345}) {
        SCOPED_TRACE(ulSize);
        WriteFile(path, PackageOf(ulSize, 8));
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        uint32_t ulWant = 0;
        ASSERT_EQ(UPDATE_CountPackCrcPass(fd.get(), &ulWant), 0);
        for (unsigned uParts : {1u, 2u, 3u, 4u}) {
            SCOPED_TRACE(uParts);
            uint32_t ulGot = 0;
            ASSERT_EQ(UPDATE_CountPackCrcSplit(fd.get(), uParts, &ulGot), 0);
            EXPECT_EQ(ulGot, ulWant);
        }
    }
}
