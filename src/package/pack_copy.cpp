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
    auto* puc = reinterpret_cast<uint8_t*>(pstHead);
    std::size_t ulDone = 0;
    while (ulDone < sizeof(*pstHead)) {
        ssize_t n = ::pread(iFd, puc + ulDone, sizeof(*pstHead) - ulDone, static_cast<off_t>(ulDone));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        ulDone += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(ulDone);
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
    UniqueFd src(::open(pszSource, O_RDONLY | O_CLOEXEC));
    if (!src) return -1;
    struct stat stSrc {};
    struct stat stAtCopy {};
    if (::fstat(src.get(), &stSrc) != 0) return -1;
    pstCopy->bSourceElsewhere = ::lstat(UPDATE_PACKAGE_TMP_PATH, &stAtCopy) != 0 || !SameFile(stSrc, stAtCopy);
    if (UPDATE_IsOwnPackCopy(src.get())) {
        pstCopy->fd = std::move(src);
        pstCopy->bCopied = false;
    } else {
        if (!FitsInTmp(static_cast<uint64_t>(stSrc.st_size))) return -1;
        UniqueFd copy(WriteFreshCopy(src.get(), UPDATE_PACKAGE_TMP_PATH, kCopyMode));
        if (!copy) return -1;
        pstCopy->fd = std::move(copy);
        pstCopy->bCopied = true;
    }
    struct stat st {};
    if (::fstat(pstCopy->fd.get(), &st) != 0) return -1;
    pstCopy->ullSize = static_cast<uint64_t>(st.st_size);
    pstCopy->dev = st.st_dev;
    pstCopy->ino = st.st_ino;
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
    int iRet = UPDATE_CheckPackSignFd(pstCopy->fd.get(), pstCopy->stHead, pstCopy->ulHeadBytes, pstCopy->szSource,
                                      UPDATE_BUILD_TRUST_DIR, UPDATE_BUILD_REQUIRE_SIGNATURE);
    if (iRet != 0) return iRet;
    if (UPDATE_CheckPackCrcFd(UPDATE_PackCopyCrcNum(*pstCopy), pstCopy->fd.get()) != 0) {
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
