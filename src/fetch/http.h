#pragma once
// HTTP and HTTPS download of the package into /tmp/Program.bin with libcurl's
// easy interface. A transfer that stalls after receiving data is resumed from
// the bytes received; progress goes to g_stDownload and its status file.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "foundation/work_paths.h"
#include "fetch/curl_api.h"
#include "fetch/progress.h"

// A transfer moving less than this many bytes per second ...
constexpr long UPDATE_HTTP_LOW_SPEED_LIMIT = 1;
// ... for this many seconds is aborted (and resumed when it brought data).
constexpr long UPDATE_HTTP_LOW_SPEED_TIME = 30;
constexpr long UPDATE_HTTP_MAX_REDIRS = 3;
// A package of this many bytes or less is no package (an error page).
constexpr int32_t UPDATE_HTTP_TOO_SMALL = 10239;

// The results of every download and transfer function here (returned as
// int: the fetch passes them on as they are).
enum UPDATE_HTTP_RESULT_E : int {
    UPDATE_HTTP_OK = 0,
    UPDATE_HTTP_TOOSMALL = 2,   // the server's file was too small
    UPDATE_HTTP_FAILED = 4,     // the transfer failed
    UPDATE_HTTP_NO_SETUP = -1,  // the download cannot be set up (logged)
};

// UPDATE_HTTP_OK when the package is in place (downloaded, or
// /tmp/Program.bin already there), else the reason. Only http:// and
// https:// locations are downloaded (UPDATE_HTTP_NO_SETUP and a log line for
// any other, before anything is fetched).
int UPDATE_HttpDownload(const char* pszUrl);
bool UPDATE_IsHttpLocation(const char* pszUrl);

// Transfers szUrl of the download state into its szFile; the same results.
int UPDATE_HttpTransfer(UPDATE_DOWNLOAD_S* pstDownload);

// What a transfer relies on besides the download state and the run's
// platform (the shell that removes what a failed download leaves, the pause
// after each block): the libcurl entry points, the publisher of the download
// state, how long a transfer may stay below UPDATE_HTTP_LOW_SPEED_LIMIT
// before it is aborted, and how long one transfer attempt may last at all.
struct UPDATE_HTTP_ENV_S {
    const UPDATE_CURL_API_S* (*pfnGetCurl)();  // null result: libcurl cannot be loaded
    int (*pfnWriteStat)();
    long lLowSpeedTime;  // seconds
    // Milliseconds, 0: no limit. A test's stall ends at it as at the
    // low-speed time (the same libcurl result), without libcurl's seconds
    // of speed averaging.
    long lAttemptTimeMs;
};
// The device's: UPDATE_GetCurl, UPDATE_WriteDownloadStat,
// UPDATE_HTTP_LOW_SPEED_TIME, no attempt limit.
const UPDATE_HTTP_ENV_S& UPDATE_DeviceHttpEnv();
int UPDATE_HttpDownloadIn(const UPDATE_HTTP_ENV_S& stEnv, const char* pszUrl);
int UPDATE_HttpTransferIn(const UPDATE_HTTP_ENV_S& stEnv, UPDATE_DOWNLOAD_S* pstDownload);

// Where a download that finished records which file it wrote: a package
// copy is taken without a transfer only when it is still that file.

// Where a transfer's blocks go: the file and, while the package is
// downloaded, the digests of its bytes as they are written (null: none).
class PackDigester;
struct UPDATE_HTTP_SINK_S {
    FILE* pFile;
    PackDigester* pDigester;
};

// libcurl write callback: writes the block to the file of the
// UPDATE_HTTP_SINK_S in pSink, flushed, adds it to the sink's digests, then
// pauses 1 millisecond (on the run's platform). Returns the number of items
// written.
size_t UPDATE_HttpWrite(char* pData, size_t size, size_t count, void* pSink);

// The download percentage of dNow bytes out of dTotal: 0 while the total is
// unknown, never more than the 32-bit range.
uint32_t UPDATE_DownloadRate(double dTotal, double dNow);

// libcurl progress callback (byte counts as doubles): publishes the counters
// and the download rate in g_stDownload and the status file. Returns 0.
int UPDATE_HttpProgress(void* pClient, double dTotal, double dNow, double dUpTotal,
                        double dUpNow);
