#pragma once
// The one copy of the package that a run works from.
//
// The package the request names may lie where others can change it (a USB
// stick, a network share, a directory anybody writes): what was verified
// there is not what a later read would get. So the run opens it once and
// copies it, through descriptors, into /tmp/Program.bin created fresh by
// the tool (exclusive, never through a link, mode 0600, root's in the sticky
// /tmp: nobody else can replace or write it). The header, the descriptor
// table, the version text and the compatible list are read from that copy,
// the signature and the payload CRC are checked over it, and every later
// step - the gate, the write plan, each flash command, the extraction of the
// packaged tool and of the customization archive, the relaunch - reads it
// and nothing else. A package that already is such a copy (the relaunched
// tool is handed its parent's) is used as it is, not copied again.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text_sizes.h"
#include "common/unique_fd.h"
#include "package/pack_digest.h"
#include "package/pack_format.h"

struct UPDATE_PACK_COPY_S {
    UniqueFd fd;                        // the copy, open for reading
    char szSource[UPDATE_PATH_LEN];     // the package as the request named it (log lines)
    bool bCopied = false;               // false: the source already was the tool's own copy
    bool bSourceElsewhere = false;      // the source was not the file at /tmp/Program.bin
    uint64_t ullSize = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    UPDATE_PACK_HEAD_S stHead;          // the header as read from the copy, zero past its end
    std::size_t ulHeadBytes = 0;
    bool bVerified = false;             // signature (when the device trusts keys) and payload CRC match
    UPDATE_PACK_DIGESTS_S stDigests;    // of the copy's bytes, computed as they were written (or offered
                                        // by the download that wrote them); invalid: none yet
};

// Opens pszSource once and makes the copy (or takes the source as it is when
// it already is the tool's own copy), then reads the header from the copy.
// The source is opened without blocking (a FIFO has no writer to wait for)
// and must be a regular file no larger than the largest package of the
// board; a FIFO, a device, a directory or a larger file is refused with its
// reason logged. The copy computes the digests the checks compare as it
// writes (package/pack_digest.h) and stops at that bound, whatever the
// source's announced size. 0, or -1 with errno when the source cannot be
// opened or copied or is refused.
int UPDATE_TakePackage(const char* pszSource, UPDATE_PACK_COPY_S* pstCopy);

// Whether the file open on iFd is a copy that only this tool's user can have
// written: a regular file at /tmp/Program.bin owned by the effective user,
// with no permission for anyone else, in a directory that nobody else can
// rename it out of.
bool UPDATE_IsOwnPackCopy(int iFd);

// The payload CRC number of the copy's version text (its fourth field; 0
// without one).
uint32_t UPDATE_PackCopyCrcNum(const UPDATE_PACK_COPY_S& stCopy);

// Checks the signature (on a device that trusts keys) and then the payload
// CRC over the copy, with the digests computed while it was made; a copy
// that had none (the source already was the tool's own copy) is read once
// for both. 0; UPDATE_SIGN_REFUSED after the signature check logged
// its reason; UPDATE_CRC_MISMATCH after "update check crc failed.\n".
int UPDATE_VerifyPackCopy(UPDATE_PACK_COPY_S* pstCopy);

// A path that opens the copy itself, through its descriptor, for a reader
// that takes paths only.
std::string UPDATE_PackCopyFdPath(const UPDATE_PACK_COPY_S& stCopy);

// Whether /tmp/Program.bin still is the copy (the flash commands and the
// relaunched tool name it by that path).
bool UPDATE_PackCopyInPlace(const UPDATE_PACK_COPY_S& stCopy);

// Removes /tmp/Program.bin when this run made it from a package that lies
// elsewhere (a verification that leaves nothing behind); a copy that took the
// place of the source itself (a fetched /tmp/Program.bin) stays.
void UPDATE_DropPackCopy(const UPDATE_PACK_COPY_S& stCopy);
