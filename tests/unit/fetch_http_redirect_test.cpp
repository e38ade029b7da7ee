// Which protocols a download follows redirects to, on a libcurl that takes
// them as text and on an older one that takes only the bit mask: the
// transfer runs against stand-in entry points that record the options.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "fetch/http.h"
#include "run_scope.h"
#include "test_support.h"

namespace {

struct Recorded {
    bool bRefuseText = false;  // an older libcurl: CURLOPT_REDIR_PROTOCOLS_STR unknown
    bool bRefuseMask = false;
    std::string text;  // the accepted text, if any
    long lMask = -1;   // the accepted mask, if any
    long lLowSpeedLimit = -1;
    long lLowSpeedTime = -1;
    int iPerformed = 0;
} g_rec;

int g_iHandle;
CURL* Init() { return reinterpret_cast<CURL*>(&g_iHandle); }

// libcurl's own signature ends its named parameters with an enumeration.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wvarargs"
CURLcode Setopt(CURL*, CURLoption eOpt, ...) {
    va_list ap;
    va_start(ap, eOpt);
    CURLcode eRc = CURLE_OK;
    if (eOpt == CURLOPT_REDIR_PROTOCOLS_STR) {
        const char* psz = va_arg(ap, const char*);
        if (g_rec.bRefuseText) {
            eRc = CURLE_UNKNOWN_OPTION;
        } else {
            g_rec.text = psz;
        }
    } else if (eOpt == CURLOPT_REDIR_PROTOCOLS) {
        long lMask = va_arg(ap, long);
        if (g_rec.bRefuseMask) {
            eRc = CURLE_UNKNOWN_OPTION;
        } else {
            g_rec.lMask = lMask;
        }
    } else if (eOpt == CURLOPT_LOW_SPEED_LIMIT) {
        g_rec.lLowSpeedLimit = va_arg(ap, long);
    } else if (eOpt == CURLOPT_LOW_SPEED_TIME) {
        g_rec.lLowSpeedTime = va_arg(ap, long);
    }
    va_end(ap);
    return eRc;
}
CURLcode Getinfo(CURL*, CURLINFO eInfo, ...) {
    va_list ap;
    va_start(ap, eInfo);
    if (eInfo == CURLINFO_RESPONSE_CODE) *va_arg(ap, long*) = 200;
    if (eInfo == CURLINFO_CONTENT_LENGTH_DOWNLOAD || eInfo == CURLINFO_SIZE_DOWNLOAD) *va_arg(ap, double*) = 20000;
    va_end(ap);
    return CURLE_OK;
}
#pragma GCC diagnostic pop
CURLcode Perform(CURL*) {
    ++g_rec.iPerformed;
    return CURLE_OK;
}
void Cleanup(CURL*) {}

const UPDATE_CURL_API_S kCurl = {Init, Setopt, Perform, Getinfo, Cleanup};
const UPDATE_CURL_API_S* GetCurl() { return &kCurl; }
int NoStat() { return 0; }
int NoShell(const char*) { return 0; }
const UPDATE_HTTP_ENV_S kEnv = {GetCurl, NoStat, UPDATE_HTTP_LOW_SPEED_TIME, 0};

// The run of a transfer with the stand-in libcurl: nothing is run through
// the shell.
class NoShellRun : public testsupport::RunScope {
public:
    NoShellRun() { Platform().pfnRunShell = NoShell; }
};

// Runs a transfer of url into the scratch directory with the stand-in
// libcurl; the console is dropped.
int Transfer(const UPDATE_HTTP_ENV_S& stEnv, const char* pszUrl, const testsupport::TempDir& dir) {
    UPDATE_DOWNLOAD_S stDownload = {};
    std::strcpy(stDownload.szUrl, pszUrl);
    std::strcpy(stDownload.szFile, (dir / "Program.bin").c_str());
    testing::internal::CaptureStdout();
    int r = UPDATE_HttpTransferIn(stEnv, &stDownload);
    (void)testing::internal::GetCapturedStdout();
    return r;
}

}  // namespace

TEST(HttpRedirects, HttpsFollowsHttpsOnlyOnEveryLibcurl) {
    const long kHttps = CURLPROTO_HTTPS;
    const long kBoth = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    const struct {
        const char* pszUrl;
        bool bRefuseText, bRefuseMask;
        int iResult;
        const char* pszText;
        long lMask;
    } cases[] = {
        {"https://host/Program.bin", false, false, 0, "https", -1},
        {"HTTPS://host/Program.bin", false, false, 0, "https", -1},
        {"http://host/Program.bin", false, false, 0, "http,https", -1},
        {"host/Program.bin", false, false, 0, "http,https", -1},
        {"https://host/Program.bin", true, false, 0, "", kHttps},
        {"http://host/Program.bin", true, false, 0, "", kBoth},
        // Neither form taken: no HTTPS transfer at all; any other goes on
        // with the library's own defaults.
        {"https://host/Program.bin", true, true, -1, "", -1},
        {"http://host/Program.bin", true, true, 0, "", -1},
    };
    testsupport::TempDir dir;
    NoShellRun run;
    for (const auto& c : cases) {
        g_rec = Recorded();
        g_rec.bRefuseText = c.bRefuseText;
        g_rec.bRefuseMask = c.bRefuseMask;
        UPDATE_DOWNLOAD_S stDownload = {};
        std::strcpy(stDownload.szUrl, c.pszUrl);
        std::strcpy(stDownload.szFile, (dir / "Program.bin").c_str());
        testing::internal::CaptureStdout();
        int r = UPDATE_HttpTransferIn(kEnv, &stDownload);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.iResult) << c.pszUrl;
        EXPECT_EQ(g_rec.text, c.pszText) << c.pszUrl;
        EXPECT_EQ(g_rec.lMask, c.lMask) << c.pszUrl;
        EXPECT_EQ(g_rec.iPerformed, c.iResult == 0 ? 1 : 0) << c.pszUrl;
        if (c.iResult != 0) {
            EXPECT_EQ(console, std::string("Fail to limit the redirects of ") + c.pszUrl + "\n");
        }
    }
}

// The device's transfer aborts after 30 seconds below 1 byte a second; a
// test transfer may carry a shorter time.
TEST(HttpLowSpeed, DeviceRuleIsOneBytePerSecondForThirtySeconds) {
    testsupport::TempDir dir;
    NoShellRun run;
    UPDATE_HTTP_ENV_S stEnv = UPDATE_DeviceHttpEnv();
    stEnv.pfnGetCurl = GetCurl;
    stEnv.pfnWriteStat = NoStat;
    EXPECT_EQ(Transfer(stEnv, "http://host/Program.bin", dir), 0);
    EXPECT_EQ(g_rec.lLowSpeedLimit, 1);
    EXPECT_EQ(g_rec.lLowSpeedTime, 30);

    g_rec = Recorded();
    stEnv.lLowSpeedTime = 1;
    EXPECT_EQ(Transfer(stEnv, "http://host/Program.bin", dir), 0);
    EXPECT_EQ(g_rec.lLowSpeedLimit, 1);
    EXPECT_EQ(g_rec.lLowSpeedTime, 1);
}
