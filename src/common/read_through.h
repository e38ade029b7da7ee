#pragma once
// Reads of a file by offset that go on until they have what they asked for:
// a span at an offset, or the whole file through one I/O buffer.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "common/page_buffer.h"

// Reads iFd from byte 0 to its end through buf, handing each chunk to
// onChunk(const uint8_t* pucData, uint64_t ullOffset, std::size_t n), which
// returns false to stop with a failure. Reads by offset, so the descriptor's
// position is left alone. Returns the number of bytes read, or -1 when a read
// failed (errno says why) or onChunk stopped.
template <typename OnChunk>
int64_t ReadThrough(int iFd, PageBuffer& buf, OnChunk onChunk) {
    uint64_t ullOffset = 0;
    for (;;) {
        ssize_t n = ::pread(iFd, buf.data(), buf.size(), static_cast<off_t>(ullOffset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        if (!onChunk(buf.data(), ullOffset, static_cast<std::size_t>(n))) return -1;
        ullOffset += static_cast<uint64_t>(n);
    }
    return static_cast<int64_t>(ullOffset);
}

// Reads up to ulLen bytes at ullAt into pBuf, as many as the file holds
// there: the count, or -1 when a read failed (errno says why).
inline int64_t PreadUpTo(int iFd, void* pBuf, std::size_t ulLen, uint64_t ullAt) {
    auto* puc = static_cast<uint8_t*>(pBuf);
    std::size_t ulHave = 0;
    while (ulHave < ulLen) {
        ssize_t n = ::pread(iFd, puc + ulHave, ulLen - ulHave, static_cast<off_t>(ullAt + ulHave));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        ulHave += static_cast<std::size_t>(n);
    }
    return static_cast<int64_t>(ulHave);
}

// All ulLen bytes at ullAt, or false (a read failed or the file ends first).
inline bool PreadAll(int iFd, void* pBuf, std::size_t ulLen, uint64_t ullAt) {
    return PreadUpTo(iFd, pBuf, ulLen, ullAt) == static_cast<int64_t>(ulLen);
}
