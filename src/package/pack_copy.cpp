#include "package/pack_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "build_config.h"
#include "common/fixed_text.h"
#include "common/result_codes.h"
#include "common/fresh_file.h"
#include "common/page_buffer.h"
#include "common/read_through.h"
#include "board/layout.h"
#include "foundation/log.h"
#include "foundation/shell.h"
#include "package/location.h"
#include "package/pack_sign.h"

namespace {

constexpr const char* kCopyDir = "/tmp";
constexpr mode_t kCopyMode = 0600;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A directory from which nobody but its owner (root or this user) can
// rename or remove another user's file.
bool IsGuardedDir(const char* pszDir) {
    struct stat st {};
    if (::lstat(pszDir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & S_ISVTX) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

ssize_t ReadHead(int iFd, UPDATE_PACK_HEAD_S* pstHead) {
    std::memset(pstHead, 0, sizeof(*pstHead));
    return static_cast<ssize_t>(PreadUpTo(iFd, pstHead, sizeof(*pstHead), 0));
}

// A copy that cannot fit /tmp (memory) is refused before it is begun, and
// before anything has been stopped.
bool FitsInTmp(uint64_t ullSize) {
    uint64_t ullFree = 0;
    if (!UPDATE_TmpFreeBytes(&ullFree) || ullSize <= ullFree) return true;
    UPDATE_LOG("the package of %llu bytes does not fit /tmp (%llu bytes free), refused\n",
               static_cast<unsigned long long>(ullSize), static_cast<unsigned long long>(ullFree));
    errno = ENOSPC;
    return false;
}

const char* FileKind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The source is read only when it is a regular file: a FIFO or a device
// would block the run or never end, a directory is no package.
bool IsPackageFile(const char* pszSource, const struct stat& st) {
    if (S_ISREG(st.st_mode)) return true;
    UPDATE_LOG("package %s is %s, not a regular file: refused\n", pszSource, FileKind(st.st_mode));
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
}

// No package of this board is larger than its flash map (0: no bound known).
bool WithinBound(const char* pszSource, uint64_t ullSize, uint64_t ullBound) {
    if (ullBound == 0 || ullSize <= ullBound) return true;
    UPDATE_LOG("package %s is larger than the largest package of this board (%llu bytes): refused\n", pszSource,
               static_cast<unsigned long long>(ullBound));
    errno = EFBIG;
    return false;
}

UniqueFd OpenSource(const char* pszSource) {
    UniqueFd src(::open(pszSource, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!src) return src;
    int iFlags = ::fcntl(src.get(), F_GETFL);
    if (iFlags < 0 || ::fcntl(src.get(), F_SETFL, iFlags & ~O_NONBLOCK) != 0) return UniqueFd();
    return src;
}

// Copies the source into a fresh file beside the copy's name, renamed over it
// once whole, computing the digests of every byte written; at most ullBound
// bytes (0: unbounded). The descriptor of the copy, or -1 with errno.
int CopyWithDigests(int iSrc, const char* pszSource, uint64_t ullBound, PackDigester* pDigester) {
    PageBuffer buffer(PACK_IO_BUF_SIZE);
    if (!buffer) {
        errno = ENOMEM;
        return -1;
    }
    std::string tmp;
    UniqueFd out(CreateFreshTemp(UPDATE_PACKAGE_TMP_PATH, O_RDWR, kCopyMode, &tmp));
    if (!out) return -1;
    uint64_t ullDone = 0;
    bool bOk = true;
    for (;;) {
        ssize_t n = ::read(iSrc, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            bOk = n == 0;
            break;
        }
        if (!WithinBound(pszSource, ullDone + static_cast<uint64_t>(n), ullBound) ||
            !WriteAll(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
            bOk = false;
            break;
        }
        pDigester->Add(ullDone, buffer.data(), static_cast<std::size_t>(n));
        ullDone += static_cast<uint64_t>(n);
    }
    if (!bOk || ::rename(tmp.c_str(), UPDATE_PACKAGE_TMP_PATH) != 0) {
        UnlinkKeepingErrno(tmp.c_str());
        return -1;
    }
    return out.release();
}

}  // namespace

bool UPDATE_IsOwnPackCopy(int iFd) {
    struct stat st {};
    struct stat stPath {};
    if (::fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_ISUID | S_ISGID | S_IRWXG | S_IRWXO)) != 0) return false;
    if (::lstat(UPDATE_PACKAGE_TMP_PATH, &stPath) != 0 || !SameFile(st, stPath)) return false;
    return IsGuardedDir(kCopyDir);
}

int UPDATE_TakePackage(const char* pszSource, UPDATE_PACK_COPY_S* pstCopy) {
    text::Copy(pstCopy->szSource, pszSource);
    pstCopy->bVerified = false;
    pstCopy->stDigests = UPDATE_PACK_DIGESTS_S{};
    UniqueFd src(OpenSource(pszSource));
    if (!src) return -1;
    struct stat stSrc {};
    struct stat stAtCopy {};
    if (::fstat(src.get(), &stSrc) != 0) return -1;
    const uint64_t ullBound = UPDATE_LargestPackage(g_pstFlashLayout);
    if (!IsPackageFile(pszSource, stSrc) || !WithinBound(pszSource, static_cast<uint64_t>(stSrc.st_size), ullBound)) {
        return -1;
    }
    pstCopy->bSourceElsewhere = ::lstat(UPDATE_PACKAGE_TMP_PATH, &stAtCopy) != 0 || !SameFile(stSrc, stAtCopy);
    if (UPDATE_IsOwnPackCopy(src.get())) {
        // A download that wrote this very file computed the digests already.
        (void)UPDATE_TakeOfferedDigests(src.get(), &pstCopy->stDigests);
        pstCopy->fd = std::move(src);
        pstCopy->bCopied = false;
    } else {
        UPDATE_DropOfferedDigests();
        if (!FitsInTmp(static_cast<uint64_t>(stSrc.st_size))) return -1;
        PackDigester digester(UPDATE_PackShaWanted());
        UniqueFd copy(CopyWithDigests(src.get(), pszSource, ullBound, &digester));
        if (!copy) return -1;
        pstCopy->stDigests = digester.Finish();
        pstCopy->fd = std::move(copy);
        pstCopy->bCopied = true;
    }
    struct stat st {};
    if (::fstat(pstCopy->fd.get(), &st) != 0) return -1;
    pstCopy->ullSize = static_cast<uint64_t>(st.st_size);
    pstCopy->dev = st.st_dev;
    pstCopy->ino = st.st_ino;
    if (pstCopy->stDigests.ullBytes != pstCopy->ullSize) pstCopy->stDigests = UPDATE_PACK_DIGESTS_S{};
    ssize_t n = ReadHead(pstCopy->fd.get(), &pstCopy->stHead);
    if (n < 0) return -1;
    pstCopy->ulHeadBytes = static_cast<std::size_t>(n);
    return 0;
}

uint32_t UPDATE_PackCopyCrcNum(const UPDATE_PACK_COPY_S& stCopy) {
    char szVersion[PACK_VERSION_INFO_LEN + 1] = {};
    std::memcpy(szVersion, stCopy.stHead.szVersionInfo, PACK_VERSION_INFO_LEN);
    UPDATE_VERSION_FIELDS_S stFields;
    UPDATE_SplitVersionInfo(szVersion, &stFields);
    return stFields.ulFieldNum > 3 ? UPDATE_ParseCrcSum(stFields.szCrcSum) : 0;
}

int UPDATE_VerifyPackCopy(UPDATE_PACK_COPY_S* pstCopy) {
    UPDATE_PACK_DIGESTS_S& stDigests = pstCopy->stDigests;
    const bool bShaWanted = UPDATE_PackShaWanted();
    if (!stDigests.bValid || (bShaWanted && !stDigests.bHasSha && !stDigests.bNoSignBlock)) {
        // One pass for both; a read error leaves them to the separate checks,
        // which report it as they always did.
        if (UPDATE_DigestPackFd(pstCopy->fd.get(), bShaWanted, &stDigests) != 0) stDigests = UPDATE_PACK_DIGESTS_S{};
    }
    const char* pszTrust = UPDATE_BUILD_TRUST_DIR;
    const bool bRequired = UPDATE_BUILD_REQUIRE_SIGNATURE;
    int iRet = stDigests.bHasSha ? UPDATE_CheckPackSignDigest(pstCopy->stHead, pstCopy->ulHeadBytes, stDigests.aucSha,
                                                              pstCopy->szSource, pszTrust, bRequired)
                                 : UPDATE_CheckPackSignFd(pstCopy->fd.get(), pstCopy->stHead, pstCopy->ulHeadBytes,
                                                          pstCopy->szSource, pszTrust, bRequired);
    if (iRet != 0) return iRet;
    const uint32_t ulHeadCrc = UPDATE_PackCopyCrcNum(*pstCopy);
    iRet = stDigests.bValid ? UPDATE_ComparePackCrc(ulHeadCrc, stDigests.ulCrc)
                            : UPDATE_CheckPackCrcFd(ulHeadCrc, pstCopy->fd.get());
    if (iRet != 0) {
        UPDATE_LOG("update check crc failed.\n");
        return UPDATE_CRC_MISMATCH;
    }
    pstCopy->bVerified = true;
    return 0;
}

std::string UPDATE_PackCopyFdPath(const UPDATE_PACK_COPY_S& stCopy) {
    return "/proc/self/fd/" + std::to_string(stCopy.fd.get());
}

bool UPDATE_PackCopyInPlace(const UPDATE_PACK_COPY_S& stCopy) {
    struct stat st {};
    return stCopy.fd && ::lstat(UPDATE_PACKAGE_TMP_PATH, &st) == 0 && st.st_dev == stCopy.dev &&
           st.st_ino == stCopy.ino;
}

void UPDATE_DropPackCopy(const UPDATE_PACK_COPY_S& stCopy) {
    if (!stCopy.bCopied || !stCopy.bSourceElsewhere) return;
    if (UPDATE_PackCopyInPlace(stCopy)) (void)::unlink(UPDATE_PACKAGE_TMP_PATH);
}
