#include "fetch/http.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

// The download uses the older progress interface (byte counts as doubles),
// which every libcurl still offers; newer headers mark it deprecated (the
// header below says so to curl.h).
#include "fetch/curl_api.h"

#include "common/fixed_text.h"
#include "common/fresh_file.h"
#include "common/replace_file.h"
#include "common/unique_fd.h"
#include "foundation/log.h"
#include "foundation/run_context.h"
#include "foundation/status_json.h"
#include "foundation/shell.h"
#include "board/layout.h"
#include "package/location.h"
#include "package/pack_digest.h"

namespace {

// Handed to libcurl as the progress callback's client data; never read.
constexpr char kProgressData[] = "u";

UPDATE_RUN_DOWNLOAD_S& Bounds() { return UPDATE_Run().stDownload; }

// Non-zero (libcurl then aborts the transfer) once the download cannot be a
// package of this board or cannot fit /tmp.
int CheckDownloadBounds(double dTotal, double dNow) {
    const uint64_t ullLimit = Bounds().ullLimit.load();
    const auto ullTotal = static_cast<unsigned long long>(dTotal > 0 ? dTotal : 0);
    const auto ullNow = static_cast<unsigned long long>(dNow > 0 ? dNow : 0);
    if (ullLimit != 0 && ullTotal > ullLimit) {
        UPDATE_LOG("download stopped: the server announces %llu bytes, more than the largest package of this "
                   "board (%llu bytes)\n", ullTotal, static_cast<unsigned long long>(ullLimit));
        return 1;
    }
    if (ullLimit != 0 && ullNow > ullLimit) {
        UPDATE_LOG("download stopped: more than the largest package of this board (%llu bytes) received\n",
                   static_cast<unsigned long long>(ullLimit));
        return 1;
    }
    uint64_t ullFree = 0;
    if (ullTotal > ullNow && !Bounds().bRoomChecked.exchange(true) && UPDATE_TmpFreeBytes(&ullFree) &&
        ullTotal - ullNow > ullFree) {
        UPDATE_LOG("download stopped: the package of %llu bytes does not fit /tmp (%llu bytes free)\n", ullTotal,
                   static_cast<unsigned long long>(ullFree));
        return 1;
    }
    return 0;
}

// libcurl reports byte counts as doubles, -1 for an unknown length. These
// conversions are defined for every value: negative and unknown give 0,
// values past the range give its end.
uint32_t ToUnsigned(double dValue) {
    if (!(dValue > 0)) return 0;
    if (dValue >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(dValue);
}

int32_t ToSigned(double dValue) {
    if (std::isnan(dValue)) return 0;
    if (dValue <= -2147483648.0) return INT32_MIN;
    if (dValue >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(dValue);
}

int32_t AddBytes(int32_t lSum, int32_t lMore) {
    int64_t llSum = int64_t{lSum} + lMore;
    return llSum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(llSum);
}

void SetStat(UPDATE_DOWNLOAD_S* pstDownload, uint32_t ulStat) {
    UPDATE_StateLock lock;
    pstDownload->Stat = ulStat;
}

// libcurl follows a redirect from HTTPS to plain HTTP unless told not to:
// a download that starts over HTTPS follows HTTPS only, any other may go
// to HTTP or HTTPS. A libcurl from 7.85 on takes the protocols as text, an
// older one only as a bit mask (and refuses the text option, also when the
// header it was built against is newer than the library loaded at run time).
// False when an HTTPS download cannot be kept on HTTPS; a library that takes
// neither form leaves any other download to its own defaults, as before.
// The download itself speaks HTTP or HTTPS only, whatever else the library
// knows (file://, dict://, ...). False when the library takes neither form
// of the option.
bool LimitProtocols(const UPDATE_CURL_API_S& curl, CURL* pCurl) {
#if LIBCURL_VERSION_NUM >= 0x075500
    if (curl.pfnEasySetopt(pCurl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK) return true;
#endif
    return curl.pfnEasySetopt(pCurl, CURLOPT_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}) == CURLE_OK;
}

bool LimitRedirects(const UPDATE_CURL_API_S& curl, CURL* pCurl, const char* pszUrl) {
    bool bHttps = strncasecmp(pszUrl, "https://", 8) == 0;
#if LIBCURL_VERSION_NUM >= 0x075500
    if (curl.pfnEasySetopt(pCurl, CURLOPT_REDIR_PROTOCOLS_STR, bHttps ? "https" : "http,https") == CURLE_OK) {
        return true;
    }
#endif
    long lMask = bHttps ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS;
    return curl.pfnEasySetopt(pCurl, CURLOPT_REDIR_PROTOCOLS, lMask) == CURLE_OK || !bHttps;
}

bool SetOptions(const UPDATE_CURL_API_S& curl, CURL* pCurl, const char* pszUrl, UPDATE_HTTP_SINK_S* pstSink,
                char* pszError, const UPDATE_HTTP_ENV_S& stEnv) {
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_URL, pszUrl);
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_WRITEFUNCTION, UPDATE_HttpWrite);
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_LOW_SPEED_LIMIT, UPDATE_HTTP_LOW_SPEED_LIMIT);
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_LOW_SPEED_TIME, stEnv.lLowSpeedTime);
    if (stEnv.lAttemptTimeMs > 0) (void)curl.pfnEasySetopt(pCurl, CURLOPT_TIMEOUT_MS, stEnv.lAttemptTimeMs);
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_WRITEDATA, static_cast<void*>(pstSink));
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_PROGRESSFUNCTION, UPDATE_HttpProgress);
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_PROGRESSDATA, const_cast<char*>(kProgressData));
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_MAXREDIRS, UPDATE_HTTP_MAX_REDIRS);
    (void)curl.pfnEasySetopt(pCurl, CURLOPT_ERRORBUFFER, pszError);
    return LimitProtocols(curl, pCurl) && LimitRedirects(curl, pCurl, pszUrl);
}

// The record of a finished download: the location and the identity of the
// file it wrote (device, inode, size, modification time). Anything else
// found at the package path - a download cut short, a partial TFTP fetch,
// a package from another location - is no finished download.
bool DoneRecord(const char* pszFile, const char* pszUrl, char* pszText, std::size_t uCap) {
    struct stat st {};
    if (stat(pszFile, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return text::Format(pszText, uCap, "%s\n%" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 ".%09ld\n", pszUrl,
                        static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                        static_cast<long>(st.st_mtim.tv_nsec));
}

constexpr std::size_t kDoneRecordLen = UPDATE_DOWNLOAD_URL_LEN + 128;

bool IsFinishedDownload(const char* pszFile, const char* pszUrl) {
    char szNow[kDoneRecordLen];
    if (!DoneRecord(pszFile, pszUrl, szNow, sizeof(szNow))) return false;
    char szKept[kDoneRecordLen] = {};
    // Only a regular file of this user counts, read without following a
    // link or blocking on a FIFO.
    UniqueFd fd(OpenRegularFile(UPDATE_DOWNLOAD_DONE_FILE, O_RDONLY));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid()) return false;
    ssize_t n = read(fd.get(), szKept, sizeof(szKept) - 1);
    std::size_t uLen = n > 0 ? static_cast<std::size_t>(n) : 0;
    return uLen == std::strlen(szNow) && std::memcmp(szKept, szNow, uLen) == 0;
}

void RecordFinishedDownload(const char* pszFile, const char* pszUrl) {
    char szNow[kDoneRecordLen];
    if (!DoneRecord(pszFile, pszUrl, szNow, sizeof(szNow))) return;
    // Replaced whole by rename, never written through whatever stands at
    // the name. A record that cannot be written would only fail to match:
    // the next download transfers again.
    (void)ReplaceFileText(UPDATE_DOWNLOAD_DONE_FILE, szNow, 0644, false);
}

// The target of a transfer as the download state names it.
struct HttpTarget {
    char szFile[UPDATE_DOWNLOAD_FILE_LEN];
    char szUrl[UPDATE_DOWNLOAD_URL_LEN];
};

HttpTarget ReadTarget(const UPDATE_DOWNLOAD_S& stDownload) {
    HttpTarget st;
    UPDATE_StateLock lock;
    text::Copy(st.szFile, stDownload.szFile);
    text::Copy(st.szUrl, stDownload.szUrl);
    return st;
}

// A new download's bounds: the largest package of this board, the room in
// /tmp not compared yet.
void StartBounds() {
    Bounds().ullLimit.store(UPDATE_LargestPackage(g_pstFlashLayout));
    Bounds().bRoomChecked.store(false);
}

// A file of the tool's own, which nobody else can have prepared or can
// change: the package copy of the run (package/pack_copy.h) is then this
// very file, not a second one. Unbuffered: every block goes straight to the
// file (see UPDATE_HttpWrite). Null, logged, when it cannot be made.
UniqueFile OpenTargetFile(const char* pszFile) {
    int iFd = CreateFreshFile(pszFile, O_RDWR, 0600);
    FILE* pFile = iFd >= 0 ? fdopen(iFd, "w+b") : nullptr;
    if (!pFile && iFd >= 0) ::close(iFd);
    if (!pFile) {
        UPDATE_LOG("Fail to open file\n");
        return UniqueFile();
    }
    (void)std::setvbuf(pFile, nullptr, _IONBF, 0);
    return UniqueFile(pFile);
}

// The digests of the package computed from the bytes as they are written
// (the run's copy then needs no pass of its own); none for another file.
std::unique_ptr<PackDigester> DigesterFor(const char* pszFile) {
    const bool bPackage = std::strcmp(pszFile, UPDATE_PACKAGE_TMP_PATH) == 0;
    return std::unique_ptr<PackDigester>(bPackage ? new (std::nothrow) PackDigester(UPDATE_PackShaWanted())
                                                  : nullptr);
}

// One libcurl easy handle, cleaned up when it goes.
class CurlEasy {
public:
    explicit CurlEasy(const UPDATE_CURL_API_S& curl) : m_curl(curl), m_pCurl(curl.pfnEasyInit()) {}
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
    ~CurlEasy() { Cleanup(); }
    CURL* get() const { return m_pCurl; }
    void Cleanup() {
        if (m_pCurl) m_curl.pfnEasyCleanup(m_pCurl);
        m_pCurl = nullptr;
    }

private:
    const UPDATE_CURL_API_S& m_curl;
    CURL* m_pCurl;
};

void LogAttempt(const UPDATE_CURL_API_S& curl, CURL* pCurl, CURLcode eRc, char* pszError) {
    long lCode = 0;
    (void)curl.pfnEasyGetinfo(pCurl, CURLINFO_RESPONSE_CODE, &lCode);
    if (eRc != CURLE_OK || lCode != 200) {
        UPDATE_LOG("Http breakpoint transmission fails. err is %d/%d\n", static_cast<int>(eRc), static_cast<int>(lCode));
    }
    if (eRc != CURLE_OK && pszError[0] != '\0') {
        UPDATE_LOG("Http transfer error: %s\n", pszError);
        pszError[0] = '\0';
    }
}

// The last attempt's result and the bytes received over all attempts.
struct Received {
    CURLcode eRc;
    int32_t lBytes;
};

// Attempts: a stall that brought data but not all of it is resumed from the
// bytes received so far. The file stays open, so the rest is appended.
Received PerformWithResume(const UPDATE_CURL_API_S& curl, CURL* pCurl, char* pszError) {
    int32_t lReceived = 0;
    for (;;) {
        const CURLcode eRc = curl.pfnEasyPerform(pCurl);
        LogAttempt(curl, pCurl, eRc, pszError);
        double dLength = -1;
        double dSize = 0;
        (void)curl.pfnEasyGetinfo(pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLength);
        (void)curl.pfnEasyGetinfo(pCurl, CURLINFO_SIZE_DOWNLOAD, &dSize);
        lReceived = AddBytes(lReceived, ToSigned(dSize));
        (void)curl.pfnEasySetopt(pCurl, CURLOPT_RESUME_FROM, static_cast<long>(lReceived));
        const bool bResume = eRc == CURLE_OPERATION_TIMEDOUT && ToUnsigned(dSize) != 0 &&
                             ToUnsigned(dLength) != ToUnsigned(dSize);
        if (!bResume) return Received{eRc, lReceived};
    }
}

// A transfer that failed: the state says so, and what it left is removed.
int EndFailed(const UPDATE_HTTP_ENV_S& stEnv, UPDATE_DOWNLOAD_S* pstDownload, UniqueFile& file, CURLcode eRc) {
    SetStat(pstDownload, DOWNLOAD_STAT_FAIL);
    file.close();
    (void)stEnv.pfnWriteStat();
    (void)UPDATE_ShellCmd(UPDATE_RemoveCmd({UPDATE_PACKAGE_TMP_PATH, UPDATE_DOWNLOAD_STAT_FILE}).c_str());
    UPDATE_LOG("Fail to call curl_easy_perform, err:%d", static_cast<int>(eRc));
    return UPDATE_HTTP_FAILED;
}

// Judged by the whole package received, over all attempts: the last attempt
// of a resumed download brings only the rest, and a reply without a length
// (chunked) announces none. A package's digests are offered to its copy.
int EndReceived(const UPDATE_HTTP_ENV_S& stEnv, UPDATE_DOWNLOAD_S* pstDownload, UniqueFile& file,
                int32_t lReceived, PackDigester* pDigester) {
    if (lReceived <= UPDATE_HTTP_TOO_SMALL) {
        SetStat(pstDownload, DOWNLOAD_STAT_TOOSMALL);
        (void)stEnv.pfnWriteStat();
        UPDATE_LOG("File too small, maybe no file on website.");
        return UPDATE_HTTP_TOOSMALL;
    }
    SetStat(pstDownload, DOWNLOAD_STAT_RUNNING);
    if (pDigester) UPDATE_OfferPackDigests(fileno(file.get()), pDigester->Finish());
    return UPDATE_HTTP_OK;
}

const UPDATE_HTTP_ENV_S kDeviceHttpEnv = {UPDATE_GetCurl, UPDATE_WriteDownloadStat, UPDATE_HTTP_LOW_SPEED_TIME, 0};

}  // namespace

const UPDATE_HTTP_ENV_S& UPDATE_DeviceHttpEnv() { return kDeviceHttpEnv; }

bool UPDATE_IsHttpLocation(const char* pszUrl) {
    return pszUrl && (strncasecmp(pszUrl, "http://", 7) == 0 || strncasecmp(pszUrl, "https://", 8) == 0);
}

int UPDATE_HttpDownload(const char* pszUrl) { return UPDATE_HttpDownloadIn(UPDATE_DeviceHttpEnv(), pszUrl); }

int UPDATE_HttpDownloadIn(const UPDATE_HTTP_ENV_S& stEnv, const char* pszUrl) {
    const char* pszLocation = pszUrl ? pszUrl : "";
    if (!UPDATE_IsHttpLocation(pszLocation)) {
        UPDATE_LOG("download location %s refused: only http:// and https:// locations are fetched\n", pszLocation);
        return UPDATE_HTTP_NO_SETUP;
    }
    // A package that a finished download of this location wrote is used as
    // it is; a copy left by anything else is downloaded over.
    if (IsFinishedDownload(UPDATE_PACKAGE_TMP_PATH, pszLocation)) return UPDATE_HTTP_OK;
    (void)RemoveFreshName(UPDATE_DOWNLOAD_DONE_FILE);

    if (UPDATE_InitDownloadStat(&g_stDownload) != 0) {
        UPDATE_LOG("failed to init download stat");
        return UPDATE_HTTP_NO_SETUP;
    }
    {
        UPDATE_StateLock lock;
        text::Copy(g_stDownload.szUrl, pszLocation);
        text::Copy(g_stDownload.szFile, UPDATE_PACKAGE_TMP_PATH);
    }
    const int iRet = UPDATE_HttpTransferIn(stEnv, &g_stDownload);
    if (iRet == UPDATE_HTTP_OK) RecordFinishedDownload(UPDATE_PACKAGE_TMP_PATH, pszLocation);
    return iRet;
}

int UPDATE_HttpTransfer(UPDATE_DOWNLOAD_S* pstDownload) {
    return UPDATE_HttpTransferIn(UPDATE_DeviceHttpEnv(), pstDownload);
}

int UPDATE_HttpTransferIn(const UPDATE_HTTP_ENV_S& stEnv, UPDATE_DOWNLOAD_S* pstDownload) {
    if (!pstDownload) {
        UPDATE_LOG("Invalid param.\n");
        return UPDATE_HTTP_NO_SETUP;
    }
    const HttpTarget stTarget = ReadTarget(*pstDownload);
    StartBounds();
    UniqueFile file = OpenTargetFile(stTarget.szFile);
    if (!file) return UPDATE_HTTP_NO_SETUP;
    UPDATE_DropOfferedDigests();
    std::unique_ptr<PackDigester> pDigester = DigesterFor(stTarget.szFile);
    UPDATE_HTTP_SINK_S stSink{file.get(), pDigester.get()};

    const UPDATE_CURL_API_S* pstCurl = stEnv.pfnGetCurl();
    if (!pstCurl) return UPDATE_HTTP_NO_SETUP;
    CurlEasy easy(*pstCurl);
    if (!easy.get()) {
        file.close();
        UPDATE_LOG("NULL pointer");
        return UPDATE_HTTP_NO_SETUP;
    }
    char szError[CURL_ERROR_SIZE] = {};
    if (!SetOptions(*pstCurl, easy.get(), stTarget.szUrl, &stSink, szError, stEnv)) {
        easy.Cleanup();
        file.close();
        UPDATE_LOG("Fail to limit the redirects of %s\n", stTarget.szUrl);
        return UPDATE_HTTP_NO_SETUP;
    }
    const Received stGot = PerformWithResume(*pstCurl, easy.get(), szError);
    easy.Cleanup();
    if (stGot.eRc != CURLE_OK) return EndFailed(stEnv, pstDownload, file, stGot.eRc);
    return EndReceived(stEnv, pstDownload, file, stGot.lBytes, pDigester.get());
}

size_t UPDATE_HttpWrite(char* pData, size_t size, size_t count, void* pSink) {
    const UPDATE_HTTP_SINK_S& stSink = *static_cast<const UPDATE_HTTP_SINK_S*>(pSink);
    FILE* pStream = stSink.pFile;
    const off_t llAt = stSink.pDigester ? ftello(pStream) : -1;
    size_t written = std::fwrite(pData, size, count, pStream);
    (void)std::fflush(pStream);
    if (stSink.pDigester) {
        // A position that cannot be told spoils the digests (the copy then
        // reads the file once instead).
        stSink.pDigester->Add(llAt < 0 ? UINT64_MAX : static_cast<uint64_t>(llAt),
                                 reinterpret_cast<const uint8_t*>(pData), written * size);
    }
    UPDATE_Run().stPlatform.pfnSleepMs(1);
    return written;
}

uint32_t UPDATE_DownloadRate(double dTotal, double dNow) { return dTotal > 0 ? ToUnsigned(dNow * 100 / dTotal) : 0; }

int UPDATE_HttpProgress(void* pClient, double dTotal, double dNow, double dUpTotal, double dUpNow) {
    (void)pClient;
    (void)dUpTotal;
    (void)dUpNow;
    {
        UPDATE_StateLock lock;
        g_stDownload.Stat = DOWNLOAD_STAT_RUNNING;
        g_stDownload.dTotal = dTotal;
        g_stDownload.dNow = dNow;
        g_stDownload.DownladRate = UPDATE_DownloadRate(dTotal, dNow);
    }
    UPDATE_StatusBytes(static_cast<uint64_t>(dNow > 0 ? dNow : 0), static_cast<uint64_t>(dTotal > 0 ? dTotal : 0));
    (void)UPDATE_WriteDownloadStat();
    return CheckDownloadBounds(dTotal, dNow);
}
