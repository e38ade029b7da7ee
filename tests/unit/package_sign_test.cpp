// Package signatures: where fwpack puts them, what they cover, and the
// install gate of the update tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/sha256.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "common/shell_quote.h"
#include "common/unique_fd.h"
#include "package/crc32.h"
#include "package/pack_format.h"
#include "package/pack_sign.h"
#include "package_test_util.h"
#include "test_support.h"

using namespace pkgtest;
using namespace testsupport;

namespace {

const std::string kFwpack = std::string(UPDATE_TEST_BINARY_DIR) + "/fwpack";

int RunShell(const std::string& cmd) {
    int status = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunFwpack(const std::vector<std::string>& args) {
    std::string cmd = ShellQuote(kFwpack);
    for (const std::string& arg : args) cmd += " " + ShellQuote(arg);
    return RunShell(cmd);
}

// The fingerprint as openssl computes it: SHA-256 of the DER public key.
std::string OpensslFingerprint(const std::string& pub) {
    std::string cmd = "openssl pkey -pubin -in " + ShellQuote(pub) + " -outform DER | sha256sum | cut -c1-16";
    UniquePipe pipe(popen(cmd.c_str(), "r"));
    char szLine[64] = {};
    if (!pipe || !std::fgets(szLine, sizeof(szLine), pipe.get())) return "";
    return std::string(szLine, strnlen(szLine, 16));
}

uint32_t Crc(const std::string& bytes, std::size_t from) {
    return UPDATE_CrcCalc(reinterpret_cast<const uint8_t*>(bytes.data()) + from,
                          static_cast<uint32_t>(bytes.size() - from), UPDATE_CRC_INIT);
}

void SetCrcSum(std::string& bytes) {
    const std::string version = "INNER-1$S$R0116P01$" + std::to_string(Crc(bytes, PACK_HEAD_SIZE));
    std::memset(&bytes[0], 0, PACK_VERSION_INFO_LEN);
    std::memcpy(&bytes[0], version.data(), version.size());
}

uint32_t CrcSumOf(const std::string& bytes) {
    char szVersion[PACK_VERSION_INFO_LEN + 1] = {};
    std::memcpy(szVersion, bytes.data(), PACK_VERSION_INFO_LEN);
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_SplitVersionInfo(szVersion, &stFields);
    return UPDATE_ParseCrcSum(stFields.szCrcSum);
}

// Rewrites the last four bytes of the file so that the payload CRC is again
// ulWant: the CRC is linear, and four bytes set the register to any value.
void ForceCrc(std::string& bytes, uint32_t ulWant) {
    uint32_t aulTable[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        aulTable[i] = c;
    }
    // The register that four zero bytes turn into ulWant: a step with a zero
    // byte is crc = (crc << 8) ^ table[crc >> 24], and the low byte of the
    // table entry tells which entry it was.
    uint32_t ulReg = ulWant;
    for (int step = 0; step < 4; ++step) {
        uint32_t i = 0;
        while (i < 256 && (aulTable[i] & 0xFF) != (ulReg & 0xFF)) ++i;
        if (i == 256) {
            ADD_FAILURE() << "no table entry ends in " << (ulReg & 0xFF);
            return;
        }
        ulReg = ((ulReg ^ aulTable[i]) >> 8) | (i << 24);
    }
    // Four bytes fed in are XORed into the register first.
    const std::size_t at = bytes.size() - 4;
    uint32_t ulBefore = UPDATE_CrcCalc(reinterpret_cast<const uint8_t*>(bytes.data()) + PACK_HEAD_SIZE,
                                       static_cast<uint32_t>(at - PACK_HEAD_SIZE), UPDATE_CRC_INIT);
    uint32_t ulWord = ulBefore ^ ulReg;
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>(ulWord >> (24 - 8 * k));
}

class PackSign : public ::testing::Test {
protected:
    // Keys made as the firmware maker makes them.
    static void MakeKey(const char* pszCurve, const char* pszName) {
        const std::string key = ShellQuote(Key(pszName));
        ASSERT_EQ(RunShell(std::string("openssl ecparam -name ") + pszCurve + " -genkey -noout -out " + key +
                           " && openssl ec -in " + key + " -pubout -out " + ShellQuote(Pub(pszName))),
                  0)
            << "openssl makes the test keys";
    }
    static void SetUpTestSuite() {
        keys = new TempDir;
        MakeKey("prime256v1", "a");
        MakeKey("prime256v1", "b");
        MakeKey("secp384r1", "p384");
    }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }

    static std::string Key(const char* name) { return *keys / (std::string(name) + ".key"); }
    static std::string Pub(const char* name) { return *keys / (std::string(name) + ".pem"); }

    // A package of one member with a right crcSum.
    std::string MakePackage(std::size_t payload = 5000) {
        std::string bytes = MakeHeader("", "DVR-A$DVR-B", 1);
        PutDesc(bytes, 0, "uImage", static_cast<uint32_t>(payload), PACK_HEAD_SIZE);
        bytes += Pattern(payload, 3);
        SetCrcSum(bytes);
        return bytes;
    }

    std::string SignedPackage(const char* key, std::size_t payload = 5000) {
        WriteFile(bin, MakePackage(payload));
        EXPECT_EQ(RunFwpack({"sign", "--key", Key(key), bin}), 0);
        return ReadFile(bin);
    }

    // A trust directory holding the named public keys, and the log of a check.
    std::string TrustDir(std::initializer_list<const char*> names) {
        const std::string trust = dir / ("keys" + std::to_string(++trustDirs));
        std::filesystem::create_directory(trust);
        for (const char* name : names) std::filesystem::copy_file(Pub(name), trust + "/" + name + ".pem");
        return trust;
    }
    int Check(const std::string& trust, std::string* pLog) {
        ScratchLog log(dir);
        int iRet = UPDATE_CheckPackSign(bin.c_str(), trust.c_str());
        *pLog = log.Text();
        return iRet;
    }

    static TempDir* keys;
    TempDir dir;
    const std::string bin = dir / "Program.bin";
    int trustDirs = 0;
};

TempDir* PackSign::keys = nullptr;

UPDATE_PACK_SIGN_S BlockOf(const std::string& bytes) {
    UPDATE_PACK_SIGN_S stSign;
    std::memcpy(&stSign, bytes.data() + PACK_SIGN_OFFSET, sizeof(stSign));
    return stSign;
}

void PutBlock(std::string& bytes, const UPDATE_PACK_SIGN_S& stSign) {
    std::memcpy(&bytes[PACK_SIGN_OFFSET], &stSign, sizeof(stSign));
}

using Bytes = std::vector<uint8_t>;

// The value bytes of r and s of a DER signature in its shortest form.
void SplitDer(const UPDATE_PACK_SIGN_S& stSign, Bytes* pR, Bytes* pS) {
    const uint8_t* p = stSign.aucSig;
    ASSERT_EQ(p[0], 0x30);
    ASSERT_EQ(p[2], 0x02);
    const std::size_t ulRLen = p[3];
    ASSERT_EQ(p[4 + ulRLen], 0x02);
    const std::size_t ulSLen = p[5 + ulRLen];
    ASSERT_EQ(6 + ulRLen + ulSLen, stSign.ulSigLen);
    pR->assign(p + 4, p + 4 + ulRLen);
    pS->assign(p + 6 + ulRLen, p + 6 + ulRLen + ulSLen);
}

// The signature field holding exactly der, zero-padded.
void PutDer(UPDATE_PACK_SIGN_S* pstSign, const Bytes& der) {
    ASSERT_LE(der.size(), PACK_SIGN_MAX_LEN);
    std::memset(pstSign->aucSig, 0, sizeof(pstSign->aucSig));
    std::memcpy(pstSign->aucSig, der.data(), der.size());
    pstSign->ulSigLen = static_cast<uint32_t>(der.size());
}

Bytes Tlv(uint8_t ucTag, const Bytes& value, bool bLongLength = false) {
    Bytes out{ucTag};
    if (bLongLength) out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The P-256 group order, and n - v as the shortest positive DER integer value.
struct P256 {
    P256() {
        mbedtls_ecp_group_init(&grp);
        mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1);
    }
    ~P256() { mbedtls_ecp_group_free(&grp); }
    Bytes Negate(const Bytes& value) const {
        mbedtls_mpi v, d;
        mbedtls_mpi_init(&v);
        mbedtls_mpi_init(&d);
        mbedtls_mpi_read_binary(&v, value.data(), value.size());
        mbedtls_mpi_sub_mpi(&d, &grp.N, &v);
        Bytes out(33);
        mbedtls_mpi_write_binary(&d, out.data(), out.size());
        mbedtls_mpi_free(&v);
        mbedtls_mpi_free(&d);
        return Shortest(out);
    }
    // value <= n / 2
    bool Low(const Bytes& value) const {
        mbedtls_mpi v, half;
        mbedtls_mpi_init(&v);
        mbedtls_mpi_init(&half);
        mbedtls_mpi_read_binary(&v, value.data(), value.size());
        mbedtls_mpi_copy(&half, &grp.N);
        mbedtls_mpi_shift_r(&half, 1);
        const bool bLow = mbedtls_mpi_cmp_mpi(&v, &half) <= 0;
        mbedtls_mpi_free(&v);
        mbedtls_mpi_free(&half);
        return bLow;
    }
    static Bytes Shortest(Bytes value) {
        while (value.size() > 1 && value[0] == 0 && !(value[1] & 0x80)) value.erase(value.begin());
        return value;
    }
    mbedtls_ecp_group grp;
};

}  // namespace

TEST_F(PackSign, SigningChangesOnlyTheBlockAndKeepsThePackageValid) {
    const std::string plain = MakePackage(PACK_IO_BUF_SIZE + 777);
    WriteFile(bin, plain);
    ASSERT_EQ(RunFwpack({"sign", "--key", Key("a"), bin}), 0);
    const std::string signedBytes = ReadFile(bin);

    ASSERT_EQ(signedBytes.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i < PACK_SIGN_OFFSET || i >= PACK_SIGN_OFFSET + PACK_SIGN_BLOCK_LEN) {
            ASSERT_EQ(signedBytes[i], plain[i]) << "byte " << i << " lies outside the signature block";
        }
    }
    EXPECT_EQ(UPDATE_CheckPackCrc(CrcSumOf(signedBytes), bin.c_str()), 0) << "crcSum still matches";
    EXPECT_EQ(strnlen(signedBytes.data() + PACK_VERSION_INFO_LEN, PACK_COMPAT_LIST_LEN), std::strlen("DVR-A$DVR-B"));

    UPDATE_PACK_HEAD_S stHead;
    std::memcpy(&stHead, signedBytes.data(), sizeof(stHead));
    UPDATE_PACK_SIGN_S stSign;
    ASSERT_EQ(UPDATE_ReadSignBlock(stHead, &stSign), PACK_SIGN_PRESENT);
    EXPECT_EQ(std::string(stSign.szMagic, PACK_SIGN_MAGIC_LEN), "PKGSIG01");
    EXPECT_GE(stSign.ulSigLen, 8u);
    EXPECT_LE(stSign.ulSigLen, PACK_SIGN_MAX_LEN);
    EXPECT_EQ(static_cast<uint8_t>(stSign.aucSig[0]), 0x30) << "a DER SEQUENCE";
    EXPECT_EQ(UPDATE_KeyIdText(stSign.aucKeyId), OpensslFingerprint(Pub("a")));
    for (uint8_t c : stSign.aucReserved) EXPECT_EQ(c, 0);
}

TEST_F(PackSign, SignatureIsOverTheSha256OfAllButItsOwnBytes) {
    const std::string bytes = SignedPackage("a", 2 * PACK_IO_BUF_SIZE + 5);
    const std::string covered =
        bytes.substr(0, PACK_SIGN_UNCOVERED_BEGIN) + bytes.substr(PACK_SIGN_UNCOVERED_END);
    uint8_t aucWant[32];
    ASSERT_EQ(UPDATE_Sha256(reinterpret_cast<const unsigned char*>(covered.data()), covered.size(), aucWant), 0);

    UniqueFd fd(::open(bin.c_str(), O_RDONLY));
    uint8_t aucGot[32];
    ASSERT_EQ(UPDATE_PackDigest(fd.get(), aucGot), 0);
    EXPECT_EQ(std::memcmp(aucGot, aucWant, 32), 0);

    // Checked with mbed TLS directly, not through the tool's own verifier.
    PackKey key;
    std::string error;
    ASSERT_EQ(key.LoadPublic(Pub("a").c_str(), &error), 0) << error;
    const UPDATE_PACK_SIGN_S stSign = BlockOf(bytes);
    EXPECT_EQ(mbedtls_pk_verify(key.Pk(), MBEDTLS_MD_SHA256, aucWant, 32, stSign.aucSig, stSign.ulSigLen), 0);
}

struct GateCase {
    const char* pszName;
    const char* pszSigner;  // null: not signed
    std::function<void(std::string&)> tamper;
    bool bCrcStillMatches;  // the change gets past the payload CRC
    int iWant;
    const char* pszLog;
};

TEST_F(PackSign, GateAcceptsOnlyAnIntactPackageByATrustedKey) {
    auto flip = [](std::size_t at) { return [at](std::string& b) { b[at] ^= 0x01; }; };
    const GateCase cases[] = {
        {"good", "a", nullptr, true, 0, "signed by trusted key"},
        {"unsigned", nullptr, nullptr, true, -6, "carries no signature, refused.\n"},
        {"wrong key", "b", nullptr, true, -6, "which is not trusted, refused.\n"},
        {"version text byte", "a", flip(3), true, -6, "does not match its signature"},
        {"unused compat byte", "a", flip(PACK_SIGN_OFFSET - 1), true, -6, "does not match its signature"},
        {"reserved block byte", "a", flip(PACK_SIGN_UNCOVERED_BEGIN - 1), true, -6, "does not match its signature"},
        {"descriptor byte", "a", flip(PACK_FILE_TABLE_OFFSET + 128), true, -6, "does not match its signature"},
        {"last header byte", "a", flip(PACK_HEAD_SIZE - 1), true, -6, "does not match its signature"},
        {"payload byte, crcSum rewritten", "a",
         [](std::string& b) {
             b[PACK_HEAD_SIZE + 100] ^= 0x20;
             SetCrcSum(b);
         },
         true, -6, "does not match its signature"},
        {"payload byte, CRC restored inside the payload", "a",
         [](std::string& b) {
             const uint32_t ulCrc = Crc(b, PACK_HEAD_SIZE);
             b[PACK_HEAD_SIZE + 100] ^= 0x20;
             ForceCrc(b, ulCrc);
         },
         true, -6, "does not match its signature"},
        {"payload cut by one byte", "a", [](std::string& b) { b.pop_back(); }, false, -6,
         "does not match its signature"},
        {"signature one byte short", "a",
         [](std::string& b) {
             UPDATE_PACK_SIGN_S s = BlockOf(b);
             s.ulSigLen -= 1;
             PutBlock(b, s);
         },
         true, -6, "does not match its signature"},
        {"signature cut in half", "a",
         [](std::string& b) {
             UPDATE_PACK_SIGN_S s = BlockOf(b);
             std::memset(s.aucSig + s.ulSigLen / 2, 0, PACK_SIGN_MAX_LEN - s.ulSigLen / 2);
             s.ulSigLen /= 2;
             PutBlock(b, s);
         },
         true, -6, "does not match its signature"},
        {"signature length 0", "a",
         [](std::string& b) {
             UPDATE_PACK_SIGN_S s = BlockOf(b);
             s.ulSigLen = 0;
             PutBlock(b, s);
         },
         true, -6, "has a malformed signature block, refused.\n"},
        {"signature length past the field", "a",
         [](std::string& b) {
             UPDATE_PACK_SIGN_S s = BlockOf(b);
             s.ulSigLen = PACK_SIGN_MAX_LEN + 1;
             PutBlock(b, s);
         },
         true, -6, "has a malformed signature block, refused.\n"},
        {"key id of a trusted key on another's signature", "b",
         [](std::string& b) {
             PackKey a;
             std::string error;
             ASSERT_EQ(a.LoadPublic(Pub("a").c_str(), &error), 0);
             UPDATE_PACK_SIGN_S s = BlockOf(b);
             std::memcpy(s.aucKeyId, a.Id(), PACK_SIGN_KEY_ID_LEN);
             PutBlock(b, s);
         },
         true, -6, "does not match its signature"},
    };
    const std::string trust = TrustDir({"a"});
    for (const GateCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::string bytes = c.pszSigner ? SignedPackage(c.pszSigner) : MakePackage();
        if (c.tamper) c.tamper(bytes);
        WriteFile(bin, bytes);
        EXPECT_EQ(UPDATE_CheckPackCrc(CrcSumOf(bytes), bin.c_str()) == 0, c.bCrcStillMatches);
        std::string log;
        EXPECT_EQ(Check(trust, &log), c.iWant);
        EXPECT_NE(log.find(c.pszLog), std::string::npos) << log;
        if (c.iWant != 0) {
            EXPECT_NE(log.find("signature check: " + bin + " "), std::string::npos) << log;
        }
    }
}

TEST_F(PackSign, WithoutKeysEveryPackagePassesAndNothingIsLogged) {
    std::string garbled = MakePackage();
    std::memcpy(&garbled[PACK_SIGN_OFFSET], PACK_SIGN_MAGIC, PACK_SIGN_MAGIC_LEN);  // a block, length 0
    const std::pair<const char*, std::string> packages[] = {
        {"unsigned", MakePackage()}, {"signed", SignedPackage("b")}, {"malformed block", garbled}};
    for (const std::string& trust : {dir / "missing", TrustDir({})}) {
        for (const auto& [name, bytes] : packages) {
            SCOPED_TRACE(trust + " " + name);
            WriteFile(bin, bytes);
            std::string log;
            EXPECT_EQ(Check(trust, &log), 0);
            EXPECT_EQ(log, "");
        }
    }
}

// Whatever stands in the trust directory counts: a key under a name the tool
// does not read as a key's, or anything else, refuses every package (and
// names itself) rather than leaving the device open.
TEST_F(PackSign, EveryEntryOfTheTrustDirectoryCounts) {
    struct Case {
        const char* pszEntry;
        std::function<void(const std::string&)> make;  // makes the entry at the path
    };
    auto key = [](const std::string& path) { std::filesystem::copy_file(Pub("a"), path); };
    const Case cases[] = {
        {"maker.pub", key},
        {"MAKER.PEM", key},
        {"maker.Pem", key},
        {"maker.pem.pub", key},
        {"maker.crt", key},
        {"maker.pem~", key},
        {".maker.pem", key},
        {".pem", key},
        {"maker", key},
        {"README", [](const std::string& path) { WriteFile(path, "keys of the maker\n"); }},
        {"empty", [](const std::string& path) { WriteFile(path, ""); }},
        {"old", [](const std::string& path) { std::filesystem::create_directory(path); }},
        {"maker.lnk", [](const std::string& path) { std::filesystem::create_symlink(Pub("a"), path); }},
        {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };
    for (bool bWithGoodKey : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.pszEntry) + (bWithGoodKey ? " beside a.pem" : " alone"));
            const std::string trust = TrustDir({});
            if (bWithGoodKey) std::filesystem::copy_file(Pub("a"), trust + "/a.pem");
            const std::string entry = trust + "/" + c.pszEntry;
            c.make(entry);

            UPDATE_TRUST_S stTrust;
            EXPECT_EQ(UPDATE_ReadTrustDir(trust.c_str(), false, &stTrust), PACK_TRUST_REFUSE);
            EXPECT_TRUE(stTrust.keys.empty());
            EXPECT_EQ(stTrust.reason, entry + " is not a *.pem public key");

            for (bool bSigned : {false, true}) {
                if (bSigned) {
                    SignedPackage("a");
                } else {
                    WriteFile(bin, MakePackage());
                }
                std::string log;
                EXPECT_EQ(Check(trust, &log), -6);
                EXPECT_NE(log.find("signature check: " + bin + " cannot be checked, " + entry +
                                   " is not a *.pem public key, refused.\n"),
                          std::string::npos)
                    << log;
            }
        }
    }
}

// Every state of the trust directory: a device with anything under a key's
// name, or a key directory it cannot read, is provisioned and fails closed.
TEST_F(PackSign, TrustDirectoryFailsClosed) {
    const std::string trustKeyA = Pub("a");
    struct Case {
        const char* pszName;
        std::function<std::string()> make;  // returns the trust directory path
        bool bRequired;
        PACK_TRUST_STATE_E eWant;
        std::string reason;  // the start of the refusal's reason
    };
    auto withA = [&](const std::function<void(const std::string&)>& add) {
        return [&, add]() {
            std::string trust = TrustDir({"a"});
            add(trust);
            return trust;
        };
    };
    const Case cases[] = {
        {"missing", [&] { return dir / "missing"; }, false, PACK_TRUST_NONE, ""},
        {"empty", [&] { return TrustDir({}); }, false, PACK_TRUST_NONE, ""},
        {"one key", [&] { return TrustDir({"a"}); }, false, PACK_TRUST_KEYS, ""},
        {"two keys", [&] { return TrustDir({"a", "b"}); }, false, PACK_TRUST_KEYS, ""},
        {"a link to a key",
         [&] {
             std::string trust = TrustDir({});
             std::filesystem::create_symlink(trustKeyA, trust + "/a.pem");
             return trust;
         },
         false, PACK_TRUST_KEYS, ""},
        {"directory a dangling link",
         [&] {
             std::string trust = dir / "dangling-dir";
             std::filesystem::create_symlink(dir / "unmounted/keys", trust);
             return trust;
         },
         false, PACK_TRUST_REFUSE, "the trusted keys in "},
        {"directory a dangling link, named with a slash",
         [&] {
             std::string trust = dir / "dangling-dir2";
             std::filesystem::create_symlink(dir / "unmounted/keys", trust);
             return trust + "/";
         },
         false, PACK_TRUST_REFUSE, "the trusted keys in "},
        {"directory a file",
         [&] {
             std::string trust = dir / "a-file";
             WriteFile(trust, "");
             return trust;
         },
         false, PACK_TRUST_REFUSE, "the trusted keys in "},
        {"a dangling key link",
         withA([&](const std::string& t) { std::filesystem::create_symlink(dir / "gone.pem", t + "/b.pem"); }),
         false, PACK_TRUST_REFUSE, "trusted key "},
        {"a directory as key", withA([](const std::string& t) { std::filesystem::create_directory(t + "/b.pem"); }),
         false, PACK_TRUST_REFUSE, "trusted key "},
        {"a FIFO as key", withA([](const std::string& t) { ASSERT_EQ(::mkfifo((t + "/b.pem").c_str(), 0600), 0); }),
         false, PACK_TRUST_REFUSE, "trusted key "},
        {"a broken key",
         withA([](const std::string& t) {
             WriteFile(t + "/0-broken.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
         }),
         false, PACK_TRUST_REFUSE, "trusted key "},
        {"a key of another curve", [&] { return TrustDir({"a", "p384"}); }, false, PACK_TRUST_REFUSE, "trusted key "},
        {"missing, signatures required", [&] { return dir / "missing"; }, true, PACK_TRUST_REFUSE,
         "signatures are required"},
        {"empty, signatures required", [&] { return TrustDir({}); }, true, PACK_TRUST_REFUSE,
         "signatures are required"},
        {"one key, signatures required", [&] { return TrustDir({"a"}); }, true, PACK_TRUST_KEYS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string trust = c.make();
        UPDATE_TRUST_S stTrust;
        EXPECT_EQ(UPDATE_ReadTrustDir(trust.c_str(), c.bRequired, &stTrust), c.eWant) << stTrust.reason;
        EXPECT_EQ(stTrust.eState, c.eWant);
        EXPECT_EQ(stTrust.keys.empty(), c.eWant != PACK_TRUST_KEYS);
        EXPECT_EQ(stTrust.reason.rfind(c.reason, 0), 0u) << stTrust.reason;

        // A package signed by the trusted key installs only where keys are
        // read; an unsigned one only where there are none.
        SignedPackage("a");
        std::string log;
        ScratchLog capture(dir);
        int iSigned = UPDATE_CheckPackSign(bin.c_str(), trust.c_str(), c.bRequired);
        WriteFile(bin, MakePackage());
        int iUnsigned = UPDATE_CheckPackSign(bin.c_str(), trust.c_str(), c.bRequired);
        log = capture.Text();
        EXPECT_EQ(iSigned, c.eWant == PACK_TRUST_REFUSE ? -6 : 0) << log;
        EXPECT_EQ(iUnsigned, c.eWant == PACK_TRUST_NONE ? 0 : -6) << log;
        if (c.eWant == PACK_TRUST_REFUSE) {
            EXPECT_NE(log.find(bin + " cannot be checked, " + c.reason), std::string::npos) << log;
        }
    }
}

TEST_F(PackSign, UnusableKeysNameTheirFileAndReason) {
    const std::string mixed = TrustDir({"a"});
    WriteFile(mixed + "/0-broken.pem", "junk");
    SignedPackage("a");
    std::string log;
    EXPECT_EQ(Check(mixed, &log), -6);
    EXPECT_NE(log.find("cannot be checked, trusted key " + mixed + "/0-broken.pem cannot be read: "),
              std::string::npos)
        << log;

    const std::string other = TrustDir({"p384"});
    EXPECT_EQ(Check(other, &log), -6);
    EXPECT_NE(log.find("p384.pem cannot be read: not an ECDSA P-256 key, refused.\n"), std::string::npos) << log;
}

TEST_F(PackSign, FwpackSignsOnlyWhatItCanSignSafely) {
    // A compatible list that reaches into the block, and a key of another curve.
    std::string bytes = MakePackage();
    std::memset(&bytes[PACK_VERSION_INFO_LEN], 'N', PACK_SIGN_COMPAT_MAX + 1);
    WriteFile(bin, bytes);
    EXPECT_EQ(RunFwpack({"sign", "--key", Key("a"), bin}), 1);
    EXPECT_TRUE(ReadFile(bin) == bytes) << "a refused signing leaves the file alone";
    WriteFile(bin, MakePackage());
    EXPECT_EQ(RunFwpack({"sign", "--key", Key("p384"), bin}), 1);
    EXPECT_EQ(RunFwpack({"sign", "--key", Pub("a"), bin}), 1) << "a public key cannot sign";

    // Signing again replaces the signature.
    SignedPackage("a");
    ASSERT_EQ(RunFwpack({"sign", "--key", Key("b"), bin}), 0);
    EXPECT_EQ(RunFwpack({"verify", "--pubkey", Pub("b"), bin}), 0);
    EXPECT_EQ(RunFwpack({"verify", "--pubkey", Pub("a"), bin}), 1);
    EXPECT_EQ(RunFwpack({"verify", bin}), 0) << "without --pubkey the signature is not judged";
}

// Of the signatures mbed TLS would take for a package, the tool takes only
// the one form fwpack writes.
TEST_F(PackSign, OnlyTheCanonicalFormOfASignatureIsAccepted) {
    const P256 p256;
    const std::string good = SignedPackage("a");
    const UPDATE_PACK_SIGN_S stGood = BlockOf(good);
    Bytes r;
    Bytes s;
    SplitDer(stGood, &r, &s);
    ASSERT_TRUE(p256.Low(s)) << "fwpack writes the low s";
    const Bytes rInt = Tlv(0x02, r);
    const Bytes sInt = Tlv(0x02, s);
    const Bytes zeroR = Concat(Bytes{0x00}, r);

    struct Case {
        const char* pszName;
        std::function<void(UPDATE_PACK_SIGN_S*)> change;
        bool bMbedTakesIt;  // mbed TLS's own verifier accepts the changed signature
    };
    const Case cases[] = {
        {"as signed", [](UPDATE_PACK_SIGN_S*) {}, true},
        {"high-s twin",
         [&](UPDATE_PACK_SIGN_S* p) { PutDer(p, Tlv(0x30, Concat(rInt, Tlv(0x02, p256.Negate(s))))); }, true},
        {"long-form sequence length", [&](UPDATE_PACK_SIGN_S* p) { PutDer(p, Tlv(0x30, Concat(rInt, sInt), true)); },
         true},
        {"long-form integer length",
         [&](UPDATE_PACK_SIGN_S* p) { PutDer(p, Tlv(0x30, Concat(Tlv(0x02, r, true), sInt))); }, true},
        {"redundant leading zero of r",
         [&](UPDATE_PACK_SIGN_S* p) { PutDer(p, Tlv(0x30, Concat(Tlv(0x02, zeroR), sInt))); }, true},
        {"redundant leading zero of s",
         [&](UPDATE_PACK_SIGN_S* p) { PutDer(p, Tlv(0x30, Concat(rInt, Tlv(0x02, Concat(Bytes{0x00}, s))))); }, true},
        {"padding byte after the signature changed", [](UPDATE_PACK_SIGN_S* p) { p->aucSig[p->ulSigLen] = 0x01; },
         true},
        {"last padding byte changed", [](UPDATE_PACK_SIGN_S* p) { p->aucSig[PACK_SIGN_MAX_LEN - 1] = 0xFF; }, true},
        {"a zero byte counted in the length", [](UPDATE_PACK_SIGN_S* p) { p->ulSigLen += 1; }, false},
        {"s negative", [&](UPDATE_PACK_SIGN_S* p) { PutDer(p, Tlv(0x30, Concat(rInt, Tlv(0x02, Bytes{0x80})))); },
         false},
        {"s zero", [&](UPDATE_PACK_SIGN_S* p) { PutDer(p, Tlv(0x30, Concat(rInt, Tlv(0x02, Bytes{0x00})))); }, false},
    };
    PackKey key;
    std::string error;
    ASSERT_EQ(key.LoadPublic(Pub("a").c_str(), &error), 0) << error;
    uint8_t aucDigest[PACK_SIGN_DIGEST_LEN];
    {
        UniqueFd fd(::open(bin.c_str(), O_RDONLY));
        ASSERT_EQ(UPDATE_PackDigest(fd.get(), aucDigest), 0);
    }
    const std::string trust = TrustDir({"a"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        UPDATE_PACK_SIGN_S stSign = stGood;
        c.change(&stSign);
        const bool bOriginal = std::memcmp(&stSign, &stGood, sizeof(stSign)) == 0;
        EXPECT_EQ(bOriginal, std::string(c.pszName) == "as signed");
        EXPECT_EQ(mbedtls_pk_verify(key.Pk(), MBEDTLS_MD_SHA256, aucDigest, sizeof(aucDigest), stSign.aucSig,
                                    stSign.ulSigLen) == 0,
                  c.bMbedTakesIt);
        EXPECT_EQ(UPDATE_SignatureCanonical(stSign), bOriginal);
        EXPECT_EQ(UPDATE_VerifyPackSign(key, stSign, aucDigest), bOriginal ? 0 : -1);

        std::string bytes = good;
        PutBlock(bytes, stSign);
        WriteFile(bin, bytes);
        std::string log;
        EXPECT_EQ(Check(trust, &log), bOriginal ? 0 : -6);
        if (!bOriginal) {
            EXPECT_NE(log.find("does not match its signature by key "), std::string::npos) << log;
        }
        EXPECT_EQ(RunFwpack({"verify", "--pubkey", Pub("a"), bin}), bOriginal ? 0 : 1);
    }
}

TEST_F(PackSign, FwpackAlwaysWritesTheLowS) {
    // Half of mbed TLS's signatures have the high s: sixteen low ones in a row
    // by chance would be one run in 65536.
    const P256 p256;
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const UPDATE_PACK_SIGN_S stSign = BlockOf(SignedPackage(i % 2 ? "a" : "b"));
        Bytes r;
        Bytes s;
        SplitDer(stSign, &r, &s);
        EXPECT_TRUE(p256.Low(s));
        EXPECT_TRUE(UPDATE_SignatureCanonical(stSign));
    }
}

TEST_F(PackSign, CanonicalizingTurnsTheHighSIntoTheLow) {
    const P256 p256;
    const UPDATE_PACK_SIGN_S stGood = BlockOf(SignedPackage("a"));
    Bytes r;
    Bytes s;
    SplitDer(stGood, &r, &s);
    UPDATE_PACK_SIGN_S stHigh = stGood;
    PutDer(&stHigh, Tlv(0x30, Concat(Tlv(0x02, r), Tlv(0x02, p256.Negate(s)))));
    ASSERT_FALSE(UPDATE_SignatureCanonical(stHigh));
    ASSERT_EQ(UPDATE_CanonicalizeSignature(&stHigh), 0);
    EXPECT_EQ(std::memcmp(&stHigh, &stGood, sizeof(stGood)), 0);
    UPDATE_PACK_SIGN_S stLow = stGood;
    ASSERT_EQ(UPDATE_CanonicalizeSignature(&stLow), 0);
    EXPECT_EQ(std::memcmp(&stLow, &stGood, sizeof(stGood)), 0) << "a low s stays";
}

TEST_F(PackSign, DigestTakenWhileStreamingIsTheFilesDigest) {
    const std::string bytes = SignedPackage("a", 3 * PACK_IO_BUF_SIZE + 11);
    uint8_t aucWant[PACK_SIGN_DIGEST_LEN];
    {
        UniqueFd fd(::open(bin.c_str(), O_RDONLY));
        ASSERT_EQ(UPDATE_PackDigest(fd.get(), aucWant), 0);
    }
    // Pieces that start and end inside the uncovered bytes, and across them.
    for (std::size_t ulPiece : {std::size_t{1}, std::size_t{7}, std::size_t{1973}, std::size_t{65536}}) {
        SCOPED_TRACE(ulPiece);
        PackDigest digest;
        for (std::size_t at = 0; at < bytes.size(); at += ulPiece) {
            const std::size_t n = std::min(ulPiece, bytes.size() - at);
            digest.Add(reinterpret_cast<const uint8_t*>(bytes.data()) + at, at, n);
        }
        uint8_t aucGot[PACK_SIGN_DIGEST_LEN];
        ASSERT_EQ(digest.Finish(aucGot), 0);
        EXPECT_EQ(std::memcmp(aucGot, aucWant, sizeof(aucWant)), 0);
    }

    UPDATE_PACK_HEAD_S stHead;
    std::memcpy(&stHead, bytes.data(), sizeof(stHead));
    const std::string trust = TrustDir({"a"});
    ScratchLog log(dir);
    EXPECT_EQ(UPDATE_CheckPackSignDigest(stHead, sizeof(stHead), aucWant, "Program.bin", trust.c_str(), false), 0);
    uint8_t aucOther[PACK_SIGN_DIGEST_LEN];
    std::memcpy(aucOther, aucWant, sizeof(aucOther));
    aucOther[5] ^= 1;
    EXPECT_EQ(UPDATE_CheckPackSignDigest(stHead, sizeof(stHead), aucOther, "Program.bin", trust.c_str(), false), -6);
    EXPECT_NE(log.Text().find("signature check: Program.bin does not match its signature by key "), std::string::npos)
        << log.Text();
}
