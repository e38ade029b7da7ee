#include "fetch/fetch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/fixed_text.h"
#include "common/result_codes.h"
#include "common/fresh_file.h"
#include "common/shell_quote.h"
#include "common/unique_fd.h"
#include "foundation/log.h"
#include "foundation/para.h"
#include "foundation/run_context.h"
#include "foundation/shell.h"
#include "fetch/http.h"
#include "board/layout.h"
#include "package/location.h"
#include "package/pack_copy.h"
#include "package/pack_format.h"

namespace {

// The fetch writes into the run's working directory (made already).
const char* FetchDir() { return UPDATE_WorkPaths().szDir; }

const char* OrEmpty(const char* pszText) { return pszText ? pszText : ""; }

// The TFTP or FTP command of the transport into pszCmd (UPDATE_PATH_LEN
// bytes). With bShowPassword false the FTP command leaves the password out:
// that copy is only for the log. False when the command does not fit.
bool BuildNetCmd(uint16_t usTransType, const char* pszRemote, const char* pszUser,
                 const char* pszPassword, const char* pszSrcName, bool bShowPassword,
                 char* pszCmd) {
    const std::string remote = ShellQuote(OrEmpty(pszRemote));
    const std::string src = ShellQuote(OrEmpty(pszSrcName));
    bool bFits;
    if (usTransType == UPDATE_TRANS_FTP) {
        const std::string user = ShellQuote(OrEmpty(pszUser));
        if (bShowPassword) {
            bFits = text::Format(pszCmd, UPDATE_PATH_LEN, "mkdir -p %s;ftpget -u %s -p %s %s %s %s 2>>%s",
                                 FetchDir(), user.c_str(), ShellQuote(OrEmpty(pszPassword)).c_str(),
                                 remote.c_str(), UPDATE_PACKAGE_TMP_PATH, src.c_str(), UPDATE_LOG_PATH);
        } else {
            bFits = text::Format(pszCmd, UPDATE_PATH_LEN, "mkdir -p %s;ftpget -u %s %s %s %s 2>>%s",
                                 FetchDir(), user.c_str(), remote.c_str(), UPDATE_PACKAGE_TMP_PATH,
                                 src.c_str(), UPDATE_LOG_PATH);
        }
    } else {
        bFits = text::Format(pszCmd, UPDATE_PATH_LEN, "mkdir -p %s;tftp -g -r %s -l %s %s -b %d 2>>%s",
                             FetchDir(), src.c_str(), UPDATE_PACKAGE_TMP_PATH, remote.c_str(),
                             UPDATE_TFTP_BLOCK_SIZE, UPDATE_LOG_PATH);
    }
    if (!bFits) std::memset(pszCmd, 0, UPDATE_PATH_LEN);
    return bFits;
}

// Reads up to len bytes; a short count only at the end of the file.
ssize_t ReadBlock(int iFd, char* pBuf, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = read(iFd, pBuf + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Lowers the file size limit (RLIMIT_FSIZE) of this process, and so of the
// commands it starts, to ullBytes while it lives; 0 sets none.
class FileSizeBound {
public:
    explicit FileSizeBound(uint64_t ullBytes) {
        if (ullBytes == 0 || getrlimit(RLIMIT_FSIZE, &m_stSaved) != 0) return;
        if (m_stSaved.rlim_cur != RLIM_INFINITY && m_stSaved.rlim_cur <= ullBytes) return;
        struct rlimit stBound = m_stSaved;
        stBound.rlim_cur = static_cast<rlim_t>(ullBytes);
        m_bSet = setrlimit(RLIMIT_FSIZE, &stBound) == 0;
    }
    ~FileSizeBound() {
        if (m_bSet) (void)setrlimit(RLIMIT_FSIZE, &m_stSaved);
    }
    FileSizeBound(const FileSizeBound&) = delete;
    FileSizeBound& operator=(const FileSizeBound&) = delete;

private:
    struct rlimit m_stSaved {};
    bool m_bSet = false;
};

// True when the fetched file has reached ullBound bytes (a bound of 0 is
// never reached).
bool ReachedBound(const char* pszPath, uint64_t ullBound) {
    struct stat st {};
    return ullBound != 0 && stat(pszPath, &st) == 0 && static_cast<uint64_t>(st.st_size) >= ullBound;
}

}  // namespace

UPDATE_FetchResult UPDATE_RunBoundedFetch(const char* pszCmd, const char* pszLocal, uint64_t ullBound) {
    int iShell;
    {
        FileSizeBound bound(ullBound);
        iShell = UPDATE_ShellCmd(pszCmd);
    }
    if (iShell == 0) return UPDATE_FetchResult::kDone;
    return ReachedBound(pszLocal, ullBound) ? UPDATE_FetchResult::kTooLarge : UPDATE_FetchResult::kFailed;
}

UPDATE_FetchResult UPDATE_FetchAttempts(const char* pszCmd, const char* pszLocal, uint64_t ullBound) {
    UPDATE_FetchResult eResult = UPDATE_FetchResult::kFailed;
    for (int i = 0; i < UPDATE_FETCH_ATTEMPTS; ++i) {
        if (!UPDATE_PrepareFetchFile(pszLocal)) return UPDATE_FetchResult::kNoFile;
        eResult = UPDATE_RunBoundedFetch(pszCmd, pszLocal, ullBound);
        if (eResult != UPDATE_FetchResult::kFailed) return eResult;
        UPDATE_Run().stPlatform.pfnSleepMs(1000);
    }
    return eResult;
}

bool UPDATE_PrepareFetchFile(const char* pszPath) {
    UniqueFd fd(CreateFreshFile(pszPath, O_WRONLY, UPDATE_FETCH_FILE_MODE));
    if (!fd) {
        UPDATE_LOG("cannot create %s: %s\n", pszPath, std::strerror(errno));
        return false;
    }
    return true;
}

int UPDATE_MakeFetchCmd(uint16_t usTransType, const char* pszRemote, const char* pszUser,
                        const char* pszPassword, const char* pszSrcName, const char* pszUrl,
                        char* pszCmd) {
    std::memset(pszCmd, 0, UPDATE_PATH_LEN);
    if (UPDATE_IsNetTrans(usTransType)) {
        if (!BuildNetCmd(usTransType, pszRemote, pszUser, pszPassword, pszSrcName, true, pszCmd)) {
            UPDATE_LOG("fetch command longer than %u characters\n", UPDATE_PATH_LEN - 1);
            return -1;
        }
        return 0;
    }
    if (usTransType == UPDATE_TRANS_CLOUD) {
        int iRet = UPDATE_HttpDownload(OrEmpty(pszUrl));
        if (iRet != 0) {
            UPDATE_LOG("download version failed.\n");
            return iRet;
        }
    }
    return 0;
}

int UPDATE_FetchPackage(uint16_t usTransType, const char* pszRemote, const char* pszUser,
                        const char* pszPassword, const char* pszSrcName, const char* pszUrl) {
    char szCmd[UPDATE_PATH_LEN] = {};
    int iRet = UPDATE_MakeFetchCmd(usTransType, pszRemote, pszUser, pszPassword, pszSrcName, pszUrl, szCmd);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.\n");
        return iRet;
    }
    if (!UPDATE_IsNetTrans(usTransType)) return 0;

    UPDATE_LOG("loading Program.bin....\n");
    char szShown[UPDATE_PATH_LEN] = {};
    if (usTransType == UPDATE_TRANS_FTP) {
        (void)BuildNetCmd(usTransType, pszRemote, pszUser, pszPassword, pszSrcName, false, szShown);
    } else {
        text::Copy(szShown, szCmd);
    }
    UPDATE_LOG_FILE("loading cmd: %s\n", szShown);

    // tftp and ftpget write into a file the tool has just made (root's
    // alone, in the sticky /tmp), never through whatever was planted at the
    // name; the fetched package then needs no second copy. No package of
    // this board is larger than its flash map, as for HTTP.
    const uint64_t ullLargest = UPDATE_LargestPackage(g_pstFlashLayout);
    switch (UPDATE_FetchAttempts(szCmd, UPDATE_PACKAGE_TMP_PATH, ullLargest)) {
        case UPDATE_FetchResult::kDone: UPDATE_LOG("done!\n"); return 0;
        case UPDATE_FetchResult::kNoFile: return -1;
        case UPDATE_FetchResult::kTooLarge:
            UPDATE_LOG("download stopped: more than the largest package of this board (%llu bytes) received\n",
                       static_cast<unsigned long long>(ullLargest));
            break;
        case UPDATE_FetchResult::kFailed: break;
    }
    UPDATE_LOG("load bin file failed! please try again!\n");
    return -1;
}

namespace {

// The version text and the compatible list from the first two header blocks.
int ReadVersionBlocks(int iFd, char* pszVersion, char* pszCompatList) {
    if (ReadBlock(iFd, pszVersion, PACK_VERSION_INFO_LEN) < 0 ||
        ReadBlock(iFd, pszCompatList, PACK_COMPAT_LIST_LEN) < 0) {
        UPDATE_LOG("Read version file failed!\n");
        return -1;
    }
    UPDATE_LOG_FILE("read head:%.*s, compatlist: %.*s\n", static_cast<int>(PACK_VERSION_INFO_LEN), pszVersion,
                    static_cast<int>(PACK_COMPAT_LIST_LEN), pszCompatList);
    return 0;
}

// Fetches the package; the file it then lies in.
int FetchForReading(uint16_t usTransType, const char* pszRemote, const char* pszUser, const char* pszPassword,
                    const char* pszSrcName, const char* pszUrl, const char** ppszFile) {
    int iRet = UPDATE_FetchPackage(usTransType, pszRemote, pszUser, pszPassword, pszSrcName, pszUrl);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.\n");
        return iRet;
    }
    *ppszFile = UPDATE_IsNetTrans(usTransType) ? UPDATE_PACKAGE_TMP_PATH : OrEmpty(pszSrcName);
    UPDATE_LOG_FILE("open file:%s\n", *ppszFile);
    return 0;
}

}  // namespace

int UPDATE_GetPackage(uint16_t usTransType, const char* pszRemote, const char* pszUser,
                      const char* pszPassword, const char* pszSrcName, const char* pszUrl,
                      char* pszVersion, char* pszCompatList) {
    const char* pszFile = nullptr;
    int iRet = FetchForReading(usTransType, pszRemote, pszUser, pszPassword, pszSrcName, pszUrl, &pszFile);
    if (iRet != 0) return iRet;
    UniqueFd fd(open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG("Get version failed (error %s)\n", std::strerror(errno));
        return -1;
    }
    return ReadVersionBlocks(fd.get(), pszVersion, pszCompatList);
}

int UPDATE_GetPackageCopy(uint16_t usTransType, const char* pszRemote, const char* pszUser,
                          const char* pszPassword, const char* pszSrcName, const char* pszUrl,
                          UPDATE_PACK_COPY_S* pstCopy, char* pszVersion, char* pszCompatList) {
    const char* pszFile = nullptr;
    int iRet = FetchForReading(usTransType, pszRemote, pszUser, pszPassword, pszSrcName, pszUrl, &pszFile);
    if (iRet != 0) return iRet;
    if (UPDATE_TakePackage(pszFile, pstCopy) != 0) {
        int iErr = errno;
        UPDATE_LOG("Get version failed (error %s)\n", std::strerror(iErr));
        // A source that is no regular file, or a copy without room: refused
        // as it is, before anything was stopped on a local road.
        bool bPlace = iErr == ENOSPC || iErr == EINVAL || iErr == ELOOP || iErr == ENXIO || iErr == ENODEV ||
                      iErr == EISDIR || iErr == EFBIG;
        return bPlace ? UPDATE_PLACE_REFUSED : -1;
    }
    std::memcpy(pszVersion, pstCopy->stHead.szVersionInfo, PACK_VERSION_INFO_LEN);
    std::memcpy(pszCompatList, pstCopy->stHead.szCompatList, PACK_COMPAT_LIST_LEN);
    UPDATE_LOG_FILE("read head:%.*s, compatlist: %.*s\n", static_cast<int>(PACK_VERSION_INFO_LEN), pszVersion,
                    static_cast<int>(PACK_COMPAT_LIST_LEN), pszCompatList);
    return 0;
}
