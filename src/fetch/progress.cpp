#include "fetch/progress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fixed_text.h"
#include "common/replace_file.h"
#include "common/unique_fd.h"
#include "foundation/log.h"
#include "foundation/runctl.h"
#include "foundation/status_json.h"

UPDATE_STATE_S g_stUpdateState = {};
UPDATE_DOWNLOAD_S g_stDownload = {};
pthread_mutex_t g_stStateMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr int kStatTextLen = 1000;

// Opened only for the writers' lock (flock): the text itself replaces the
// file whole, so that a reader never sees an empty or half-written status.
// Anything but a regular file of this user at the path (a link, a FIFO,
// another user's file, nothing) is replaced by a new one first.
UniqueFd OpenStatFile(const char* pszText) {
    UniqueFd fd(OpenRegularFile(UPDATE_DOWNLOAD_STAT_FILE, O_WRONLY | O_SYNC));
    if (fd || (errno != EINVAL && errno != ELOOP && errno != EPERM && errno != ENOENT)) return fd;
    if (ReplaceFileText(UPDATE_DOWNLOAD_STAT_FILE, pszText, 0777, true) != ReplaceResult::kOk) return UniqueFd();
    return UniqueFd(OpenRegularFile(UPDATE_DOWNLOAD_STAT_FILE, O_WRONLY | O_SYNC));
}

// A status file that cannot be replaced (a full /tmp) is rewritten in place
// where it exists, so that its watchers still learn the newest value.
bool ReplaceStatusText(const char* pszPath, const char* pszText, mode_t mode, bool bSync,
                       ReplaceResult* peResult) {
    *peResult = ReplaceFileText(pszPath, pszText, mode, bSync);
    if (*peResult == ReplaceResult::kOk) return true;
    int iErr = errno;
    bool bInPlace = OverwriteFileText(pszPath, pszText);
    UPDATE_LOG_FILE("failed to replace %s: %s%s\n", pszPath, std::strerror(iErr),
                    bInPlace ? ", rewritten in place" : "");
    return bInPlace;
}

bool ReplaceStatText(const char* pszText) {
    ReplaceResult eResult;
    return ReplaceStatusText(UPDATE_DOWNLOAD_STAT_FILE, pszText, 0777, true, &eResult);
}

void WriteRateFile(uint32_t ulRate) {
    char szRate[16];
    text::Format(szRate, sizeof(szRate), "%u", ulRate);
    ReplaceResult eResult;
    if (!ReplaceStatusText(UPDATE_RATE_FILE, szRate, 0644, false, &eResult) &&
        eResult == ReplaceResult::kOpenFailed) {
        UPDATE_LOG_FILE("failed to open %s fd %d \n", UPDATE_RATE_FILE, -1);
    }
    UPDATE_StatusPercent(ulRate);
}

}  // namespace

void UPDATE_SetState(int32_t lResult, uint32_t ulProgress, uint32_t ulDone) {
    UPDATE_StateLock lock;
    if (lResult != 0) {
        g_stUpdateState.lResult = lResult;
    } else {
        g_stUpdateState.ulProgress = ulProgress;
        g_stUpdateState.ulDone = ulDone;
    }
}

UPDATE_STATE_S UPDATE_GetState() {
    UPDATE_StateLock lock;
    return g_stUpdateState;
}

void UPDATE_ReportRate(uint32_t ulRate) {
    // A run that has been stopped reports its failure, never progress again.
    if (ulRate != UPDATE_RATE_FAILED && UPDATE_StopReason() != UPDATE_STOP_NONE) return;
    bool bHttpStarted;
    {
        UPDATE_StateLock lock;
        bHttpStarted = g_stDownload.szUrl[0] != '\0';
    }
    if (ulRate <= 100 && bHttpStarted) UPDATE_MergeDownloadRate(&ulRate);

    WriteRateFile(ulRate);

    if (ulRate == UPDATE_RATE_FAILED) {
        UPDATE_SetState(-1, 0, 0);
    } else {
        UPDATE_SetState(0, ulRate, 0);
    }
}

void UPDATE_Finish(int32_t lCode) {
    // The file says 101 and the state takes the code in one step: a watcher
    // never sees the -1 of a plain 101 report in between.
    WriteRateFile(UPDATE_RATE_FAILED);
    UPDATE_SetState(lCode, 0, 0);
}

void UPDATE_ReadDownloadStat(uint32_t* pulRate, uint32_t* pulStat) {
    if (access(UPDATE_DOWNLOAD_STAT_FILE, F_OK) != 0) {
        *pulStat = DOWNLOAD_STAT_FAIL;
        *pulRate = 0;
        return;
    }
    UniqueFd fd(OpenRegularFile(UPDATE_DOWNLOAD_STAT_FILE, O_RDONLY));
    UniqueFile file(fd ? fdopen(fd.get(), "r") : nullptr);
    if (file) (void)fd.release();
    if (!file) {
        UPDATE_LOG("failed to open");
        return;
    }
    unsigned uStat = 0;
    unsigned uRate = 0;
    if (std::fscanf(file.get(), "Stat:%u,DownladRate:%u", &uStat, &uRate) < 1) uStat = 0;
    *pulStat = uStat;
    *pulRate = uRate;
}

void UPDATE_MergeDownloadRate(uint32_t* pulRate) {
    uint32_t ulDownloadRate = 0;
    uint32_t ulStat = 5;
    UPDATE_ReadDownloadStat(&ulDownloadRate, &ulStat);
    if (ulStat == DOWNLOAD_STAT_RUNNING || ulStat == DOWNLOAD_STAT_START) {
        *pulRate = (*pulRate + ulDownloadRate) / 2;
        return;
    }
    UPDATE_LOG("Download failed err is[%u]\n", ulStat);
    int iIgnored = std::system(UPDATE_RemoveCmd({UPDATE_PACKAGE_TMP_PATH, UPDATE_DOWNLOAD_STAT_FILE}).c_str());
    (void)iIgnored;
    *pulRate = UPDATE_RATE_FAILED;
}

int UPDATE_InitDownloadStat(UPDATE_DOWNLOAD_S* pstDownload) {
    if (!pstDownload) {
        UPDATE_LOG("Invalid param.");
        return -1;
    }
    {
        UPDATE_StateLock lock;
        pstDownload->dTotal = 0;
        pstDownload->dNow = 0;
        pstDownload->Stat = DOWNLOAD_STAT_START;
        pstDownload->DownladRate = 0;
        std::memset(pstDownload->szUrl, 0, sizeof(pstDownload->szUrl));
        std::memset(pstDownload->szFile, 0, sizeof(pstDownload->szFile));
    }
    char szText[kStatTextLen];
    int n = std::snprintf(szText, sizeof(szText), "Stat:%u,DownladRate:%u", pstDownload->Stat,
                          pstDownload->DownladRate);
    if (n < 0 || n >= kStatTextLen) {
        UPDATE_LOG("Invalid param, maxLen=%d, strLen=%d.", kStatTextLen, n);
        return -1;
    }
    ReplaceResult eResult;
    if (!ReplaceStatusText(UPDATE_DOWNLOAD_STAT_FILE, szText, 0777, true, &eResult)) {
        UPDATE_LOG("%s", eResult == ReplaceResult::kOpenFailed ? "failed to open" : "failed to write");
        return -1;
    }
    return 0;
}

int UPDATE_WriteDownloadStat() {
    uint32_t ulStat;
    uint32_t ulRate;
    {
        UPDATE_StateLock lock;
        ulStat = g_stDownload.Stat;
        ulRate = g_stDownload.DownladRate;
    }
    char szText[kStatTextLen];
    text::Format(szText, sizeof(szText), "Stat:%u,DownladRate:%u", ulStat, ulRate);
    UniqueFd fd = OpenStatFile(szText);
    if (!fd) {
        UPDATE_LOG("failed to open");
        return -1;
    }
    if (flock(fd.get(), LOCK_EX) == 0) {
        bool bWritten = ReplaceStatText(szText);
        flock(fd.get(), LOCK_UN);
        if (!bWritten) {
            UPDATE_LOG("failed to write");
            return -1;
        }
    }
    fd.reset();
    UPDATE_ReportRate(0);
    return 0;
}
