#pragma once
// The digests that the checks of a package compare, computed as its bytes go
// by: while the run copies the package, while a download writes it, or in
// one pass over a file that already is the run's own copy.
//
//   payload CRC  CRC-32/MPEG-2 of every byte from offset 4096 to the end of
//                the file (what UPDATE_CountPackCrc computes);
//   SHA-256      of every byte but the signature's length and itself
//                (1972..2047), what UPDATE_PackDigest computes; only where
//                the device trusts keys, as it is needed nowhere else.
//
// Both ranges are fixed by the format, so nothing of the header has to be
// believed before it is checked: the header is read and checked from the
// copy afterwards, and the digests stand for exactly the bytes that were
// written into it.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "foundation/run_context.h"
#include "package/pack_sign.h"

// The digests of a file are an UPDATE_PACK_DIGESTS_S (foundation/run_context.h,
// where the run keeps the ones a download offers to its copy).
static_assert(PACK_SIGN_DIGEST_LEN == UPDATE_RUN_SHA256_LEN, "the digests hold the signature's SHA-256");

// Takes the bytes of a package file in file order and computes both digests.
class PackDigester {
public:
    explicit PackDigester(bool bWithSha);
    PackDigester(const PackDigester&) = delete;
    PackDigester& operator=(const PackDigester&) = delete;

    // The ulLen bytes at ullOffset of the file. Bytes that do not follow the
    // ones before (a gap, a rewrite) spoil the digests: Finish then says so.
    void Add(uint64_t ullOffset, const uint8_t* pucData, std::size_t ulLen);
    // The digests of the bytes added, as those of a file of that length.
    UPDATE_PACK_DIGESTS_S Finish();
    uint64_t Bytes() const { return m_ullNext; }

private:
    std::optional<PackDigest> m_sha;  // the signature's SHA-256, when asked for
    char m_szMagic[PACK_SIGN_MAGIC_LEN] = {};
    bool m_bNoSignBlock = false;
    bool m_bInOrder = true;
    uint64_t m_ullNext = 0;
    uint32_t m_ulCrc;
};

// Whether the device trusts keys, so that the signature's SHA-256 will be
// asked for (the build's trust directory and whether signatures are required).
bool UPDATE_PackShaWanted();

// How a pass takes the bytes of a regular file that is in memory
// (UPDATE_PassMode): the run context's ePassMode, which a benchmark may fix.
UPDATE_PassMode UPDATE_FilePassMode();

// Hands every byte of the file open on iFd from ullFrom to its end to
// pfnTake in file order, in pieces, through mappings or reads as
// UPDATE_FilePassMode says (bytes not in memory are always read). 0; -1
// after a read error (errno set) or when the buffer cannot be had.
using UPDATE_PassTake = void (*)(void* pvCtx, uint64_t ullOffset, const uint8_t* pucData, std::size_t ulLen);
int UPDATE_FilePass(int iFd, uint64_t ullFrom, UPDATE_PassTake pfnTake, void* pvCtx);

// The payload CRC of the file open on iFd (bytes 4096 to its end) in one such
// pass. 0, or -1 when the file cannot be read.
int UPDATE_CountPackCrcPass(int iFd, uint32_t* pulCrc);

// The same split into uParts parts of the file that as many threads take at
// once, their CRCs joined (UPDATE_CrcCombine): for a host tool over a large
// package in the page cache. A small file, or one part, is one pass.
int UPDATE_CountPackCrcSplit(int iFd, unsigned uParts, uint32_t* pulCrc);

// One pass over the whole file open on iFd: both digests (the SHA-256 when
// bWithSha). 0, or -1 when the file cannot be read.
int UPDATE_DigestPackFd(int iFd, bool bWithSha, UPDATE_PACK_DIGESTS_S* pstDigests);

// The digests a download computed as it wrote the run's package file, kept
// for the copy that takes that file (UPDATE_TakePackage) and used only while
// the file is the same one, unchanged since (device, inode, size and
// modification time of the descriptor given).
void UPDATE_OfferPackDigests(int iFd, const UPDATE_PACK_DIGESTS_S& stDigests);
// The offered digests when they stand for the file open on iFd (which is
// then forgotten); false otherwise.
bool UPDATE_TakeOfferedDigests(int iFd, UPDATE_PACK_DIGESTS_S* pstDigests);
void UPDATE_DropOfferedDigests();
