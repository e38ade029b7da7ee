#include "custom/zip_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/fixed_text.h"
#include "common/page_buffer.h"
#include "common/read_through.h"
#include "common/unique_fd.h"

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr uint16_t kFlagDescriptor = 0x0008;
// Info-ZIP's Unicode Path extra field: version 1, the CRC-32 of the standard
// name, then the name in UTF-8 - which Info-ZIP's unzip writes the member
// under instead of the standard name.
constexpr uint16_t kUnicodePathId = 0x7075;
constexpr std::size_t kExtraHeadLen = 4;
constexpr std::size_t kUnicodePathHeadLen = 5;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool ReadAt(int iFd, uint64_t ullOff, void* pBuf, std::size_t uLen) { return PreadAll(iFd, pBuf, uLen, ullOff); }

struct Entry {
    uint32_t ulOffset;    // of the local header
    uint32_t ulCompSize;  // as the central directory gives it
    uint16_t usFlags;
    std::string name;
};

// The end record: its offset, or -1 when there is none that ends the file.
int64_t FindEnd(int iFd, uint64_t ullFileSize) {
    if (ullFileSize < kEndLen) return -1;
    std::size_t uTail = static_cast<std::size_t>(std::min<uint64_t>(ullFileSize, kEndLen + kMaxComment));
    PageBuffer tail(uTail);
    uint64_t ullTailStart = ullFileSize - uTail;
    if (!tail || !ReadAt(iFd, ullTailStart, tail.data(), uTail)) return -1;
    for (std::size_t i = uTail - kEndLen + 1; i-- > 0;) {
        if (Le32(tail.data() + i) != kEndSig) continue;
        // The record must end the file exactly, its comment included.
        if (i + kEndLen + Le16(tail.data() + i + 20) == uTail) return static_cast<int64_t>(ullTailStart + i);
    }
    return -1;
}

// Checks the Unicode Path fields of an entry's extra block against the name
// they stand for. False when a field differs from it (its name is stored in
// *pOther) or when the block cannot be read field by field: an extractor
// that reads it otherwise might find another name in it. Bytes too few for
// a field header end the block, as every reader takes them.
bool ExtraNamesAgree(const std::vector<uint8_t>& extra, const std::string& name, std::string* pOther) {
    std::size_t uPos = 0;
    while (extra.size() - uPos >= kExtraHeadLen) {
        uint16_t usId = Le16(&extra[uPos]);
        std::size_t uSize = Le16(&extra[uPos + 2]);
        uPos += kExtraHeadLen;
        if (uSize > extra.size() - uPos) return false;
        if (usId == kUnicodePathId) {
            if (uSize < kUnicodePathHeadLen || extra[uPos] != 1) return false;
            pOther->assign(reinterpret_cast<const char*>(&extra[uPos + kUnicodePathHeadLen]),
                           uSize - kUnicodePathHeadLen);
            if (*pOther != name) return false;
        }
        uPos += uSize;
    }
    return true;
}

void SetBad(char* pszBad, std::size_t uCap, const std::string& name) {
    if (pszBad && uCap > 0) text::Copy(pszBad, uCap, name.c_str());
}

// Reads the usLen-byte extra block at ullPos and checks it with
// ExtraNamesAgree. False when it cannot be read, or after SetBad (the
// differing name, else the entry's) when it does not agree with name.
bool CheckExtraNames(int iFd, uint64_t ullPos, uint16_t usLen, const std::string& name, char* pszBad,
                     std::size_t uBadCap) {
    std::vector<uint8_t> extra(usLen);
    if (usLen > 0 && !ReadAt(iFd, ullPos, extra.data(), usLen)) return false;
    std::string other;
    if (!ExtraNamesAgree(extra, name, &other)) {
        SetBad(pszBad, uBadCap, other.empty() ? name : other);
        return false;
    }
    return true;
}

// Where the name of a refused member goes.
struct BadName {
    char* pszBad;
    std::size_t uCap;
    void Set(const std::string& name) const { SetBad(pszBad, uCap, name); }
};

// The end record's facts that the walk needs.
struct EndRecord {
    uint64_t ullAt;        // offset of the end record
    uint16_t usEntries;
    uint32_t ulCdOffset;   // of the central directory, which ends at ullAt
};

// Reads and checks the end record: one archive on one disk, no zip64, the
// central directory right before the end record. False when it is not so.
bool ReadEndRecord(int iFd, uint64_t ullFileSize, EndRecord* pstEnd) {
    int64_t llEnd = FindEnd(iFd, ullFileSize);
    if (llEnd < 0) return false;
    uint8_t aucEnd[kEndLen];
    if (!ReadAt(iFd, static_cast<uint64_t>(llEnd), aucEnd, kEndLen)) return false;
    uint16_t usDisk = Le16(aucEnd + 4);
    uint16_t usCdDisk = Le16(aucEnd + 6);
    uint16_t usDiskEntries = Le16(aucEnd + 8);
    uint16_t usEntries = Le16(aucEnd + 10);
    uint32_t ulCdSize = Le32(aucEnd + 12);
    uint32_t ulCdOffset = Le32(aucEnd + 16);
    // Split archives and zip64 are not taken.
    if (usDisk != 0 || usCdDisk != 0 || usDiskEntries != usEntries || usEntries == 0xFFFF ||
        ulCdSize == 0xFFFFFFFFu || ulCdOffset == 0xFFFFFFFFu) {
        return false;
    }
    if (llEnd >= 20) {
        uint8_t aucSig[4];
        if (ReadAt(iFd, static_cast<uint64_t>(llEnd) - 20, aucSig, 4) && Le32(aucSig) == kZip64LocatorSig) {
            return false;
        }
    }
    // Nothing lies between the central directory and the end record.
    if (static_cast<uint64_t>(ulCdOffset) + ulCdSize != static_cast<uint64_t>(llEnd)) return false;
    *pstEnd = {static_cast<uint64_t>(llEnd), usEntries, ulCdOffset};
    return true;
}

// Reads the central directory entry at *pullPos and checks its name, its
// extra names and its mode; on success the entry is in *pstEntry and
// *pullPos is past it.
bool ReadCentralEntry(int iFd, const EndRecord& stEnd, uint64_t* pullPos, Entry* pstEntry, const BadName& bad) {
    const uint64_t ullPos = *pullPos;
    uint8_t aucHead[kCentralLen];
    if (ullPos + kCentralLen > stEnd.ullAt || !ReadAt(iFd, ullPos, aucHead, kCentralLen) ||
        Le32(aucHead) != kCentralSig) {
        return false;
    }
    uint16_t usFlags = Le16(aucHead + 8);
    uint32_t ulCompSize = Le32(aucHead + 20);
    uint32_t ulSize = Le32(aucHead + 24);
    uint16_t usNameLen = Le16(aucHead + 28);
    uint16_t usExtraLen = Le16(aucHead + 30);
    uint16_t usCommentLen = Le16(aucHead + 32);
    uint32_t ulExternal = Le32(aucHead + 38);
    uint32_t ulOffset = Le32(aucHead + 42);
    if (ulCompSize == 0xFFFFFFFFu || ulSize == 0xFFFFFFFFu || ulOffset == 0xFFFFFFFFu) return false;

    Entry e{ulOffset, ulCompSize, usFlags, std::string(usNameLen, '\0')};
    if (ullPos + kCentralLen + usNameLen > stEnd.ullAt ||
        (usNameLen > 0 && !ReadAt(iFd, ullPos + kCentralLen, e.name.data(), usNameLen))) {
        return false;
    }
    if (!UPDATE_IsSafeZipName(e.name.data(), e.name.size())) {
        bad.Set(e.name);
        return false;
    }
    uint64_t ullExtraPos = ullPos + kCentralLen + usNameLen;
    if (ullExtraPos + usExtraLen > stEnd.ullAt ||
        !CheckExtraNames(iFd, ullExtraPos, usExtraLen, e.name, bad.pszBad, bad.uCap)) {
        return false;
    }
    // Unix hosts keep the file mode in the high half of the external
    // attributes; a link is refused whatever host is named.
    if (((ulExternal >> 16) & S_IFMT) == S_IFLNK) {
        bad.Set(e.name);
        return false;
    }
    *pullPos = ullPos + kCentralLen + usNameLen + usExtraLen + usCommentLen;
    *pstEntry = std::move(e);
    return true;
}

// Every entry of the central directory, checked; it must fill the directory
// up to the end record exactly.
bool ReadCentralDirectory(int iFd, const EndRecord& stEnd, std::vector<Entry>* pEntries, const BadName& bad) {
    pEntries->reserve(stEnd.usEntries);
    uint64_t ullPos = stEnd.ulCdOffset;
    for (uint16_t i = 0; i < stEnd.usEntries; ++i) {
        Entry e{};
        if (!ReadCentralEntry(iFd, stEnd, &ullPos, &e, bad)) return false;
        pEntries->push_back(std::move(e));
    }
    return ullPos == stEnd.ullAt;
}

// Checks the local header of an entry that should start at ullExpected (its
// name and extra names against the central directory's); on success the
// offset right after its data (and data descriptor) is in *pullNext.
bool CheckLocalEntry(int iFd, const Entry& e, uint64_t ullExpected, uint64_t* pullNext, const BadName& bad) {
    uint8_t aucHead[kLocalLen];
    if (e.ulOffset != ullExpected || !ReadAt(iFd, e.ulOffset, aucHead, kLocalLen) || Le32(aucHead) != kLocalSig) {
        return false;
    }
    uint16_t usNameLen = Le16(aucHead + 26);
    uint16_t usExtraLen = Le16(aucHead + 28);
    std::string localName(usNameLen, '\0');
    if (usNameLen > 0 && !ReadAt(iFd, e.ulOffset + kLocalLen, localName.data(), usNameLen)) return false;
    if (localName != e.name) {
        bad.Set(localName);
        return false;
    }
    if (!CheckExtraNames(iFd, uint64_t{e.ulOffset} + kLocalLen + usNameLen, usExtraLen, e.name, bad.pszBad,
                         bad.uCap)) {
        return false;
    }
    uint64_t ullNext = static_cast<uint64_t>(e.ulOffset) + kLocalLen + usNameLen + usExtraLen + e.ulCompSize;
    if (e.usFlags & kFlagDescriptor) {
        // CRC and sizes follow the data, with or without a signature.
        uint8_t aucSig[4];
        if (!ReadAt(iFd, ullNext, aucSig, 4)) return false;
        ullNext += Le32(aucSig) == kDescriptorSig ? 16 : 12;
    }
    *pullNext = ullNext;
    return true;
}

// Entries must follow one another from the start of the file to the central
// directory: an extractor that walks the local headers then meets exactly
// the entries checked here, under the names checked here.
bool CheckLocalEntries(int iFd, const EndRecord& stEnd, std::vector<Entry>* pEntries, const BadName& bad) {
    std::sort(pEntries->begin(), pEntries->end(),
              [](const Entry& a, const Entry& b) { return a.ulOffset < b.ulOffset; });
    uint64_t ullExpected = 0;
    for (const Entry& e : *pEntries) {
        uint64_t ullNext = 0;
        if (!CheckLocalEntry(iFd, e, ullExpected, &ullNext, bad)) return false;
        if (ullNext > stEnd.ulCdOffset) return false;
        ullExpected = ullNext;
    }
    return ullExpected == stEnd.ulCdOffset;
}

}  // namespace

int UPDATE_IsSafeZipName(const char* pszName, std::size_t uLen) {
    if (uLen == 0 || std::memchr(pszName, '\0', uLen)) return 0;
    if (pszName[0] == '/' || pszName[0] == '\\') return 0;
    std::size_t uPart = 0;
    for (std::size_t i = 0; i <= uLen; ++i) {
        if (i == uLen || pszName[i] == '/' || pszName[i] == '\\') {
            if (i - uPart == 2 && pszName[uPart] == '.' && pszName[uPart + 1] == '.') return 0;
            uPart = i + 1;
        }
    }
    return 1;
}

int UPDATE_CheckZipMembers(const char* pszPath, char* pszBad, std::size_t uBadCap) {
    if (pszBad && uBadCap > 0) pszBad[0] = '\0';
    const BadName bad{pszBad, uBadCap};
    UniqueFd fd(open(pszPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;

    EndRecord stEnd{};
    if (!ReadEndRecord(fd.get(), static_cast<uint64_t>(st.st_size), &stEnd)) return -1;
    std::vector<Entry> entries;
    if (!ReadCentralDirectory(fd.get(), stEnd, &entries, bad)) return -1;
    return CheckLocalEntries(fd.get(), stEnd, &entries, bad) ? 0 : -1;
}
