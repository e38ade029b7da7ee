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
#include "common/unique_fd.h"
#include "entry/log.h"

UPDATE_STATE_S g_stUpdateState = {};
UPDATE_DOWNLOAD_S g_stDownload = {};
pthread_mutex_t g_stStateMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr int kStatTextLen = 1000;

bool WriteAll(int iFd, const char* pszText, std::size_t len) {
    while (len > 0) {
        ssize_t n = write(iFd, pszText, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pszText += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Opened without O_TRUNC: the text is replaced only once the writer holds the
// file (see ReplaceStatText), so a reader never sees another writer's cut.
UniqueFd OpenStatFile() {
    return UniqueFd(open(UPDATE_DOWNLOAD_STAT_FILE, O_WRONLY | O_CREAT | O_SYNC, 0777));
}

// Replaces the whole content, so a shorter text leaves no stale digits behind.
bool ReplaceStatText(int iFd, const char* pszText) {
    if (ftruncate(iFd, 0) != 0) return false;
    return WriteAll(iFd, pszText, std::strlen(pszText));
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
    bool bHttpStarted;
    {
        UPDATE_StateLock lock;
        bHttpStarted = g_stDownload.szUrl[0] != '\0';
    }
    if (ulRate <= 100 && bHttpStarted) UPDATE_MergeDownloadRate(&ulRate);

    UniqueFd fd(open(UPDATE_RATE_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (fd) {
        char szRate[16];
        text::Format(szRate, sizeof(szRate), "%u", ulRate);
        (void)WriteAll(fd.get(), szRate, std::strlen(szRate));
    } else {
        UPDATE_LOG_FILE("failed to open %s fd %d \n", UPDATE_RATE_FILE, fd.get());
    }

    if (ulRate == UPDATE_RATE_FAILED) {
        UPDATE_SetState(-1, 0, 0);
    } else {
        UPDATE_SetState(0, ulRate, 0);
    }
}

void UPDATE_Finish(int32_t lCode) {
    UPDATE_ReportRate(UPDATE_RATE_FAILED);
    UPDATE_SetState(lCode, 0, 0);
}

void UPDATE_ReadDownloadStat(uint32_t* pulRate, uint32_t* pulStat) {
    if (access(UPDATE_DOWNLOAD_STAT_FILE, F_OK) != 0) {
        *pulStat = DOWNLOAD_STAT_FAIL;
        *pulRate = 0;
        return;
    }
    UniqueFile file(std::fopen(UPDATE_DOWNLOAD_STAT_FILE, "r"));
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
    int iIgnored = std::system("rm -rf /tmp/Program.bin /tmp/download_stat.log");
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
    UniqueFd fd = OpenStatFile();
    if (!fd) {
        UPDATE_LOG("failed to open");
        return -1;
    }
    if (!ReplaceStatText(fd.get(), szText)) {
        UPDATE_LOG("failed to write");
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
    UniqueFd fd = OpenStatFile();
    if (!fd) {
        UPDATE_LOG("failed to open");
        return -1;
    }
    if (flock(fd.get(), LOCK_EX) == 0) {
        bool bWritten = ReplaceStatText(fd.get(), szText);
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
