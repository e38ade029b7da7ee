// The HTTP download over a scripted transfer: libcurl's part is played by
// entry points that answer each attempt as the input says (result, response
// code, announced length, the blocks delivered), so the attempt loop, the
// resume offsets and the size judgement meet every answer a server and the
// library can give. Nothing goes to the network; no command is run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "fetch/http.h"
#include "foundation/run_context.h"
#include "fuzz_support.h"

namespace {

struct Attempt {
    CURLcode eRc;
    long lCode;
    double dLength;
    std::vector<std::string> blocks;
};

struct Script {
    bool bNoHandle = false;
    bool bOldLibcurl = false;  // refuses CURLOPT_REDIR_PROTOCOLS_STR
    bool bNoRedirMask = false; // refuses the bit mask too
    std::vector<Attempt> attempts;
};

// What the scripted library was told and did during one input.
struct Trace {
    const Script* pScript = nullptr;
    std::size_t uNext = 0;
    curl_write_callback pfnWrite = nullptr;
    void* pvWriteData = nullptr;
    double dSize = 0;
    long lCode = 0;
    double dLength = -1;
    long lResumeFrom = 0;
    std::string delivered;
    std::vector<std::string> commands;
    int iHandles = 0;
    bool bRedirLimited = false;
} g_trace;

// The entry points have libcurl's own signatures, whose last named parameter
// is an enumeration, as in libcurl itself.
#pragma clang diagnostic ignored "-Wvarargs"

// A stand-in for the handle; never looked into.
int g_iHandle;

CURL* FakeInit() {
    if (g_trace.pScript->bNoHandle) return nullptr;
    ++g_trace.iHandles;
    return reinterpret_cast<CURL*>(&g_iHandle);
}

CURLcode FakeSetopt(CURL*, CURLoption eOpt, ...) {
    va_list ap;
    va_start(ap, eOpt);
    CURLcode eRc = CURLE_OK;
    switch (eOpt) {
        case CURLOPT_WRITEFUNCTION: g_trace.pfnWrite = va_arg(ap, curl_write_callback); break;
        case CURLOPT_WRITEDATA: g_trace.pvWriteData = va_arg(ap, void*); break;
        case CURLOPT_RESUME_FROM: g_trace.lResumeFrom = va_arg(ap, long); break;
        case CURLOPT_REDIR_PROTOCOLS_STR:
            (void)va_arg(ap, const char*);
            if (g_trace.pScript->bOldLibcurl) {
                eRc = CURLE_UNKNOWN_OPTION;
            } else {
                g_trace.bRedirLimited = true;
            }
            break;
        case CURLOPT_REDIR_PROTOCOLS:
            (void)va_arg(ap, long);
            if (g_trace.pScript->bNoRedirMask) {
                eRc = CURLE_UNKNOWN_OPTION;
            } else {
                g_trace.bRedirLimited = true;
            }
            break;
        default: break;
    }
    va_end(ap);
    return eRc;
}

CURLcode FakePerform(CURL*) {
    const std::vector<Attempt>& attempts = g_trace.pScript->attempts;
    g_trace.dSize = 0;
    g_trace.lCode = 0;
    g_trace.dLength = -1;
    // After the scripted attempts the server is gone.
    if (g_trace.uNext >= attempts.size()) return CURLE_COULDNT_CONNECT;
    const Attempt& a = attempts[g_trace.uNext++];
    g_trace.lCode = a.lCode;
    g_trace.dLength = a.dLength;
    for (const std::string& block : a.blocks) {
        std::string copy = block;
        size_t n = g_trace.pfnWrite(copy.data(), 1, copy.size(), g_trace.pvWriteData);
        g_trace.delivered.append(block, 0, std::min(n, block.size()));
        g_trace.dSize += static_cast<double>(std::min(n, block.size()));
        if (n != block.size()) return CURLE_WRITE_ERROR;
    }
    return a.eRc;
}

CURLcode FakeGetinfo(CURL*, CURLINFO eInfo, ...) {
    va_list ap;
    va_start(ap, eInfo);
    if (eInfo == CURLINFO_RESPONSE_CODE) {
        *va_arg(ap, long*) = g_trace.lCode;
    } else if (eInfo == CURLINFO_CONTENT_LENGTH_DOWNLOAD) {
        *va_arg(ap, double*) = g_trace.dLength;
    } else if (eInfo == CURLINFO_SIZE_DOWNLOAD) {
        *va_arg(ap, double*) = g_trace.dSize;
    }
    va_end(ap);
    return CURLE_OK;
}

void FakeCleanup(CURL*) { --g_trace.iHandles; }

const UPDATE_CURL_API_S kFakeCurl = {FakeInit, FakeSetopt, FakePerform, FakeGetinfo, FakeCleanup};
const UPDATE_CURL_API_S* FakeGetCurl() { return &kFakeCurl; }
int FakeWriteStat() { return 0; }
int FakeShell(const char* pszCmd) {
    g_trace.commands.emplace_back(pszCmd);
    return 0;
}
void NoSleep(uint32_t) {}
const UPDATE_HTTP_ENV_S kScriptedEnv = {FakeGetCurl, FakeWriteStat, UPDATE_HTTP_LOW_SPEED_TIME, 0};

// Reads the input front to back; past its end everything reads as zero.
class Reader {
public:
    Reader(const uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}
    uint8_t Byte() { return m_i < m_n ? m_p[m_i++] : 0; }
    uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    double Double() {
        double d = 0;
        uint8_t auc[sizeof(d)];
        for (auto& b : auc) b = Byte();
        std::memcpy(&d, auc, sizeof(d));
        return d;
    }

private:
    const uint8_t* m_p;
    std::size_t m_n;
    std::size_t m_i = 0;
};

const CURLcode kResults[] = {CURLE_OK, CURLE_OPERATION_TIMEDOUT, CURLE_OPERATION_TIMEDOUT, CURLE_COULDNT_CONNECT,
                             CURLE_UNSUPPORTED_PROTOCOL, CURLE_TOO_MANY_REDIRECTS, CURLE_PEER_FAILED_VERIFICATION,
                             CURLE_RECV_ERROR};
const long kCodes[] = {200, 206, 404, 302, 0, 500};

Script ReadScript(const uint8_t* pucData, std::size_t uLen) {
    Reader in(pucData, uLen);
    Script s;
    uint8_t ucFlags = in.Byte();
    s.bNoHandle = (ucFlags & 0x07) == 0x07;
    s.bOldLibcurl = (ucFlags & 0x08) != 0;
    s.bNoRedirMask = (ucFlags & 0x30) == 0x30;
    unsigned uAttempts = 1 + in.Byte() % 5;
    for (unsigned i = 0; i < uAttempts; ++i) {
        Attempt a;
        uint8_t ucKind = in.Byte();
        a.eRc = kResults[ucKind % 8];
        a.lCode = kCodes[(ucKind >> 3) % 6];
        // An announced length: none, a small one, or any double at all.
        uint8_t ucLen = in.Byte();
        a.dLength = ucLen < 64 ? -1 : ucLen < 192 ? static_cast<double>(in.Word()) * 4 : in.Double();
        unsigned uBlocks = in.Byte() % 4;
        for (unsigned b = 0; b < uBlocks; ++b) {
            std::size_t uSize = in.Word() % 16384;
            uint8_t ucFill = in.Byte();
            a.blocks.emplace_back(uSize, static_cast<char>(ucFill));
        }
        s.attempts.push_back(std::move(a));
    }
    return s;
}

std::string ReadWhole(const std::string& path) {
    FILE* p = std::fopen(path.c_str(), "rb");
    if (!p) return "<missing>";
    std::string out;
    char buf[16384];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    std::fclose(p);
    return out;
}

std::string g_dir;

void RemoveDir() {
    std::remove((g_dir + "/Program.bin").c_str());
    rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char szDir[] = "/tmp/fuzz-http-XXXXXX";
    if (!mkdtemp(szDir)) return 1;
    g_dir = szDir;
    std::atexit(RemoveDir);
    UPDATE_Run().stPlatform.pfnRunShell = FakeShell;
    UPDATE_Run().stPlatform.pfnSleepMs = NoSleep;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, std::size_t uLen) {
    fuzzsupport::TargetScope scope;
    Script script = ReadScript(pucData, uLen);
    g_trace = Trace();
    g_trace.pScript = &script;

    // The URL: the input's last byte decides the scheme, so HTTPS and plain
    // HTTP are both tried.
    UPDATE_DOWNLOAD_S stDownload = {};
    bool bHttps = uLen > 0 && (pucData[uLen - 1] & 1);
    const char* pszUrl = bHttps ? "https://example.invalid/Program.bin" : "http://example.invalid/Program.bin";
    std::strcpy(stDownload.szUrl, pszUrl);
    std::string file = g_dir + "/Program.bin";
    std::strcpy(stDownload.szFile, file.c_str());

    int iRet = UPDATE_HttpTransferIn(kScriptedEnv, &stDownload);

    if (g_trace.iHandles != 0) __builtin_trap();  // every handle cleaned up
    if (iRet == UPDATE_HTTP_OK || iRet == UPDATE_HTTP_TOOSMALL || iRet == UPDATE_HTTP_FAILED) {
        // No HTTPS transfer without its redirects limited.
        if (bHttps && !g_trace.bRedirLimited) __builtin_trap();
        // The file holds every byte delivered, in order, resumed parts appended.
        if (ReadWhole(file) != g_trace.delivered) __builtin_trap();
        // The next attempt would resume after everything received.
        if (static_cast<double>(g_trace.lResumeFrom) != std::min<double>(g_trace.delivered.size(), INT32_MAX)) {
            __builtin_trap();
        }
        // A failed download is cleaned up; a finished one leaves no command.
        bool bRemoved = !g_trace.commands.empty();
        if ((iRet == UPDATE_HTTP_FAILED) != bRemoved) __builtin_trap();
        if (iRet == UPDATE_HTTP_OK && g_trace.delivered.size() <= static_cast<std::size_t>(UPDATE_HTTP_TOO_SMALL)) {
            __builtin_trap();
        }
    } else if (iRet != -1) {
        __builtin_trap();
    } else if (g_trace.bRedirLimited && g_trace.uNext > 0) {
        __builtin_trap();  // set-up failures transfer nothing
    }

    Reader rates(pucData, uLen);
    double dTotal = rates.Double();
    double dNow = rates.Double();
    (void)UPDATE_DownloadRate(dTotal, dNow);
    return 0;
}
