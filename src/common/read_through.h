#pragma once
// Reads a whole file from its first byte through one I/O buffer.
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
