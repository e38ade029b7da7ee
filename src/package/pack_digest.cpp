/*
 * Computes the payload CRC and the signature's SHA-256 of a package, either from pieces pushed
 * into a PackDigester or in a pass that maps or reads an open file window by window. A pass knows
 * nothing of digests: it hands each piece, with its offset, to a callback and a context pointer.
 * While the mode is still unmeasured, a pass times windows of both kinds and stores the faster
 * kind in the run context, where later passes find it. Finished digests can also be left in the
 * run context under a mutex, tied to the state of one file, and a single take empties that place.
 */
#include "package/pack_digest.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "build_config.h"
#include "common/file_window.h"
#include "common/page_buffer.h"
#include "package/crc32.h"
#include "package/pack_format.h"

namespace {

// ---------------------------------------------------------------------------
// The file pass

constexpr std::size_t kPassWindow = PACK_MAP_WINDOW_SIZE;
// Windows of each kind that the first pass of a process times, alternately.
constexpr int kMeasuredWindows = 2;
// The smallest part worth a thread of its own.
constexpr uint64_t kSplitMin = 16u << 20;


// Monotonic, so a step of the wall clock during a window cannot distort its time; only differences
// of two values are used.
uint64_t NowNs() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Reads up to ullLimit bytes from *pullOffset into the buffer and hands
// them on. 1 at the end of the file, 0 after ullLimit bytes, -1 on error.
int ReadSpan(int iFd, PageBuffer* pBuf, uint64_t* pullOffset, uint64_t ullLimit, UPDATE_PassTake pfnTake,
             void* pvCtx) {
    // The buffer is allocated by the first read that needs it and then reused, as the caller keeps
    // it for the whole pass.
    if (!pBuf->valid() && !pBuf->allocate(PACK_IO_BUF_SIZE)) {
        errno = ENOMEM;
        return -1;
    }
    while (ullLimit > 0) {
        // pread leaves the descriptor's own offset alone, which lets several threads read
        // different parts through one descriptor.
        ssize_t n = ::pread(iFd, pBuf->data(), static_cast<std::size_t>(std::min<uint64_t>(ullLimit, pBuf->size())),
                            static_cast<off_t>(*pullOffset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 1;
        // A short read is handed on as it is; the loop then asks for the rest from the advanced
        // offset.
        pfnTake(pvCtx, *pullOffset, pBuf->data(), static_cast<std::size_t>(n));
        *pullOffset += static_cast<uint64_t>(n);
        ullLimit -= static_cast<uint64_t>(n);
    }
    return 0;
}

// The mode of every pass once the first windows were timed: the faster of
// the two per byte (each kind's best window, so that one disturbed window
// does not decide).
void Decide(uint64_t ullMapNs, uint64_t ullReadNs) {
    const UPDATE_PassMode eMode = ullMapNs <= ullReadNs ? UPDATE_PassMode::kMap : UPDATE_PassMode::kRead;
    // The exchange succeeds only while the mode is still kMeasure. A mode fixed beforehand, or
    // decided first by another thread, therefore stays.
    UPDATE_PassMode eExpected = UPDATE_PassMode::kMeasure;
    (void)UPDATE_Run().ePassMode.compare_exchange_strong(eExpected, eMode);
}

// The running CRC of one range. The caller sets the start value, and the context may be carried
// through several consecutive passes.
struct CrcCtx {
    uint32_t ulCrc;
};

void TakeCrc(void* pvCtx, uint64_t, const uint8_t* pucData, std::size_t ulLen) {
    auto* pCtx = static_cast<CrcCtx*>(pvCtx);
    // Pieces are at most a window, far below 4 GiB.
    pCtx->ulCrc = UPDATE_CrcCalc(pucData, static_cast<uint32_t>(ulLen), pCtx->ulCrc);
}

void TakeDigest(void* pvCtx, uint64_t ullOffset, const uint8_t* pucData, std::size_t ulLen) {
    static_cast<PackDigester*>(pvCtx)->Add(ullOffset, pucData, ulLen);
}

// ---------------------------------------------------------------------------
// Offered digests

using Offer = UPDATE_RUN_OFFER_S;

Offer& TheOffer() { return UPDATE_Run().stOffer; }
std::mutex& OfferMutex() { return UPDATE_Run().offerMutex; }

// Device and inode identify the file, size and modification time its content. The nanoseconds are
// compared too, so that a rewrite within the same second can show.
bool SameState(const Offer& o, const struct stat& st) {
    return o.dev == st.st_dev && o.ino == st.st_ino && o.size == st.st_size && o.mtime.tv_sec == st.st_mtim.tv_sec &&
           o.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

}  // namespace

PackDigester::PackDigester(bool bWithSha) : m_ulCrc(UPDATE_CRC_INIT) {
    if (bWithSha) m_sha.emplace();
}

void PackDigester::Add(uint64_t ullOffset, const uint8_t* pucData, std::size_t ulLen) {
    // The flag is never set again, so one piece out of place spoils the digester for good. An
    // empty piece at a wrong offset does so too, as this test comes before the length test.
    if (ullOffset != m_ullNext) m_bInOrder = false;
    if (!m_bInOrder || ulLen == 0) return;
    const uint64_t ullEnd = ullOffset + ulLen;
    // The CRC takes just the part of a piece behind the header. For 200 bytes at offset 4000,
    // ullEnd is 4200 and ullStart 4096, so 96 bytes are skipped and 104 are folded.
    if (ullEnd > PACK_HEAD_SIZE) {
        const uint64_t ullStart = std::max<uint64_t>(ullOffset, PACK_HEAD_SIZE);
        m_ulCrc = UPDATE_CrcCalc(pucData + (ullStart - ullOffset), static_cast<uint32_t>(ullEnd - ullStart), m_ulCrc);
    }
    if (m_sha) m_sha->Add(pucData, ullOffset, ulLen);
    // A package whose header has no signature block is refused by the
    // signature check before any digest is asked for: its SHA-256 is not
    // worth taking. (The magic only saves work: what is checked is the copy.)
    constexpr uint64_t ullMagicEnd = PACK_SIGN_OFFSET + PACK_SIGN_MAGIC_LEN;
    // The magic may arrive split over several pieces. Each one copies its share to the matching
    // place in m_szMagic, and the comparison waits for the piece that holds the last byte.
    if (m_sha && ullOffset < ullMagicEnd && ullEnd > PACK_SIGN_OFFSET) {
        const uint64_t ullFrom = std::max<uint64_t>(ullOffset, PACK_SIGN_OFFSET);
        const uint64_t ullTo = std::min(ullEnd, ullMagicEnd);
        std::memcpy(m_szMagic + (ullFrom - PACK_SIGN_OFFSET), pucData + (ullFrom - ullOffset),
                    static_cast<std::size_t>(ullTo - ullFrom));
        if (ullTo == ullMagicEnd && std::memcmp(m_szMagic, PACK_SIGN_MAGIC, PACK_SIGN_MAGIC_LEN) != 0) {
            // Without the SHA-256 later pieces cost only the CRC. The flag lets
            // UPDATE_DigestPackFd tell this case from a digest that failed.
            m_sha.reset();
            m_bNoSignBlock = true;
        }
    }
    m_ullNext = ullEnd;
}

UPDATE_PACK_DIGESTS_S PackDigester::Finish() {
    UPDATE_PACK_DIGESTS_S st;
    st.ullBytes = m_ullNext;
    st.ulCrc = m_ulCrc;
    st.bValid = m_bInOrder;
    // After a gap the bytes seen prove nothing about the file, so the flag is reported only for an
    // unbroken sequence.
    st.bNoSignBlock = m_bNoSignBlock && m_bInOrder;
    if (m_sha && m_bInOrder) st.bHasSha = m_sha->Finish(st.aucSha) == 0;
    return st;
}

bool UPDATE_PackShaWanted() {
    UPDATE_TRUST_S stTrust;
    return UPDATE_ReadTrustDir(UPDATE_BUILD_TRUST_DIR, UPDATE_BUILD_REQUIRE_SIGNATURE, &stTrust) == PACK_TRUST_KEYS;
}

UPDATE_PassMode UPDATE_FilePassMode() { return UPDATE_Run().ePassMode.load(); }

namespace {

// The pass of UPDATE_FilePass over [ullFrom, ullTo) of the file, or to its
// end when ullTo lies past it.
int PassRange(int iFd, uint64_t ullFrom, uint64_t ullTo, UPDATE_PassTake pfnTake, void* pvCtx) {
    // One buffer serves the whole range. Each call has its own buffer and window, so parallel
    // parts share neither.
    PageBuffer buffer;
    uint64_t ullOffset = ullFrom;
    struct stat st {};
    if (::fstat(iFd, &st) != 0) return -1;
    // For anything but a regular file st_size is no usable end, so the bytes are read until pread
    // reports the end, without mapping or timing.
    if (!S_ISREG(st.st_mode)) {
        for (;;) {
            int iRet = ReadSpan(iFd, &buffer, &ullOffset, ullTo - ullOffset, pfnTake, pvCtx);
            if (iRet != 0) return iRet < 0 ? -1 : 0;
        }
    }
    // Mapping stops at the size seen by fstat. Reading is bound only by ullTo, so an open-ended
    // pass also takes bytes appended since then and ends when pread returns 0.
    const uint64_t ullEnd = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), ullTo);
    FileWindow window(iFd, static_cast<uint64_t>(st.st_size), kPassWindow, MAP_POPULATE);
    uint64_t ullBestMap = UINT64_MAX;
    uint64_t ullBestRead = UINT64_MAX;
    int iMapped = 0;
    int iRead = 0;
    for (;;) {
        // The mode is loaded anew for each window, so a decision made here or in another thread
        // takes effect in the middle of a pass.
        const auto eMode = UPDATE_FilePassMode();
        const bool bMeasure = eMode == UPDATE_PassMode::kMeasure;
        // While measuring, the kinds alternate, beginning with a mapping: at 0 and 0 it maps, at 1
        // and 0 it reads, at 1 and 1 it maps again.
        const bool bTryMap = bMeasure ? iMapped <= iRead : eMode == UPDATE_PassMode::kMap;
        if (bTryMap && ullOffset < ullEnd) {
            const uint64_t ullStart = NowNs();
            const std::size_t ulLen =
                static_cast<std::size_t>(std::min<uint64_t>(window.span(ullOffset), ullEnd - ullOffset));
            const uint8_t* pucView = window.view(ullOffset, ulLen);
            if (pucView) {
                pfnTake(pvCtx, ullOffset, pucView, ulLen);
                ullOffset += ulLen;
                // Only full windows count, since a short one would spread its fixed costs over
                // fewer bytes. The time includes the callback, because the page faults of a
                // mapping may fall there.
                if (bMeasure && ulLen == kPassWindow) {
                    ullBestMap = std::min(ullBestMap, NowNs() - ullStart);
                    ++iMapped;
                }
                continue;
            }
            // Not mappable or not in memory: this window is read.
        }
        const uint64_t ullStart = NowNs();
        const uint64_t ullBefore = ullOffset;
        // A range that ends at ullTo finishes here, before a read is tried.
        if (ullOffset >= ullTo) return 0;
        int iRet = ReadSpan(iFd, &buffer, &ullOffset, std::min<uint64_t>(kPassWindow, ullTo - ullOffset), pfnTake,
                            pvCtx);
        if (iRet < 0) return -1;
        if (iRet == 1) return 0;
        // A read that stands in for a failed mapping is not timed: its pages may have come from
        // storage, which says nothing about reading cached bytes.
        if (bMeasure && bTryMap == false && ullOffset - ullBefore == kPassWindow) {
            ullBestRead = std::min(ullBestRead, NowNs() - ullStart);
            ++iRead;
        }
        if (bMeasure && iMapped >= kMeasuredWindows && iRead >= kMeasuredWindows) Decide(ullBestMap, ullBestRead);
    }
}

}  // namespace

int UPDATE_FilePass(int iFd, uint64_t ullFrom, UPDATE_PassTake pfnTake, void* pvCtx) {
    // No file reaches UINT64_MAX, so the pass runs until a read meets the end.
    return PassRange(iFd, ullFrom, UINT64_MAX, pfnTake, pvCtx);
}

int UPDATE_CountPackCrcSplit(int iFd, unsigned uParts, uint32_t* pulCrc) {
    struct stat st {};
    if (::fstat(iFd, &st) != 0) return -1;
    const uint64_t ullSize = static_cast<uint64_t>(st.st_size);
    // The product is taken in 64 bits, so a large uParts cannot wrap it. Four parts need at least
    // 64 MiB of payload.
    if (uParts < 2 || !S_ISREG(st.st_mode) || ullSize < PACK_HEAD_SIZE + uint64_t{uParts} * kSplitMin) {
        return UPDATE_CountPackCrcPass(iFd, pulCrc);
    }
    // Parts of whole windows; the first starts from the CRC's start value,
    // every other one from zero, and each is moved past the ones after it.
    const uint64_t ullPayload = ullSize - PACK_HEAD_SIZE;
    // Rounding up keeps all parts but the last at whole windows. A payload of 70 MiB in 4 parts
    // gives 17.5 MiB each, rounded to 20 MiB: three parts of 20 and one of 10. Because of the
    // rounding the number of parts can differ from uParts.
    const uint64_t ullPart = (ullPayload / uParts + kPassWindow - 1) / kPassWindow * kPassWindow;
    struct Part {
        uint64_t ullFrom, ullTo;
        CrcCtx stCtx;
        int iRet;
    };
    // The vector is complete before a thread starts, so its elements do not move. Each thread
    // writes just its own element, and the results are read after the joins.
    std::vector<Part> parts;
    for (uint64_t ullAt = PACK_HEAD_SIZE; ullAt < ullSize; ullAt += ullPart) {
        parts.push_back({ullAt, std::min(ullSize, ullAt + ullPart), {parts.empty() ? UPDATE_CRC_INIT : 0u}, -1});
    }
    // The way to take the pages is measured once, on the first windows of
    // the first part, before the other parts start.
    uint64_t ullFirstAt = parts[0].ullFrom;
    if (UPDATE_FilePassMode() == UPDATE_PassMode::kMeasure) {
        // Four windows, enough for two of each kind. The CRC reached stays in parts[0].stCtx, and
        // the later pass over the first part continues it from ullFirstAt.
        ullFirstAt = std::min(parts[0].ullTo, ullFirstAt + 2 * kMeasuredWindows * kPassWindow);
        if (PassRange(iFd, parts[0].ullFrom, ullFirstAt, TakeCrc, &parts[0].stCtx) != 0) return -1;
    }
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 1; i < parts.size(); ++i) {
            threads.emplace_back([&parts, iFd, i] {
                parts[i].iRet = PassRange(iFd, parts[i].ullFrom, parts[i].ullTo, TakeCrc, &parts[i].stCtx);
            });
        }
    } catch (const std::system_error&) {
        // When a thread cannot be started, those already running still use parts and must be
        // joined before it goes away. Their results are dropped and a single pass computes the
        // CRC.
        for (std::thread& t : threads) t.join();
        return UPDATE_CountPackCrcPass(iFd, pulCrc);
    }
    // The calling thread takes the first part itself, so one thread fewer than there are parts is
    // started.
    parts[0].iRet = PassRange(iFd, ullFirstAt, parts[0].ullTo, TakeCrc, &parts[0].stCtx);
    for (std::thread& t : threads) t.join();
    uint32_t ulCrc = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].iRet != 0) return -1;
        // Joining must follow file order, as UPDATE_CrcCombine needs the length of the part being
        // appended to move the CRC so far past it.
        ulCrc = i == 0 ? parts[0].stCtx.ulCrc
                       : UPDATE_CrcCombine(ulCrc, parts[i].stCtx.ulCrc, parts[i].ullTo - parts[i].ullFrom);
    }
    *pulCrc = ulCrc;
    return 0;
}

int UPDATE_DigestPackFd(int iFd, bool bWithSha, UPDATE_PACK_DIGESTS_S* pstDigests) {
    PackDigester digester(bWithSha);
    if (UPDATE_FilePass(iFd, 0, TakeDigest, &digester) != 0) return -1;
    *pstDigests = digester.Finish();
    // A missing SHA-256 is a failure only when it was asked for and the signature block's magic
    // did not already rule it out.
    return pstDigests->bValid && (!bWithSha || pstDigests->bHasSha || pstDigests->bNoSignBlock) ? 0 : -1;
}

int UPDATE_CountPackCrcPass(int iFd, uint32_t* pulCrc) {
    CrcCtx stCtx{UPDATE_CRC_INIT};
    if (UPDATE_FilePass(iFd, PACK_HEAD_SIZE, TakeCrc, &stCtx) != 0) return -1;
    *pulCrc = stCtx.ulCrc;
    return 0;
}

void UPDATE_OfferPackDigests(int iFd, const UPDATE_PACK_DIGESTS_S& stDigests) {
    std::lock_guard<std::mutex> lock(OfferMutex());
    // The old offer goes first, so a refused new one leaves nothing behind that a later take could
    // find.
    TheOffer() = Offer{};
    struct stat st {};
    // Digests over fewer or more bytes than the file now holds do not describe it and are not
    // kept.
    if (!stDigests.bValid || ::fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode) ||
        stDigests.ullBytes != static_cast<uint64_t>(st.st_size)) {
        return;
    }
    TheOffer() = Offer{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, stDigests};
}

bool UPDATE_TakeOfferedDigests(int iFd, UPDATE_PACK_DIGESTS_S* pstDigests) {
    std::lock_guard<std::mutex> lock(OfferMutex());
    struct stat st {};
    const bool bSame = TheOffer().bHeld && ::fstat(iFd, &st) == 0 && SameState(TheOffer(), st);
    if (bSame) *pstDigests = TheOffer().stDigests;
    // The offer is cleared whether it matched or not, so a second take fails until new digests are
    // offered.
    TheOffer() = Offer{};
    return bSame;
}

void UPDATE_DropOfferedDigests() {
    std::lock_guard<std::mutex> lock(OfferMutex());
    TheOffer() = Offer{};
}
