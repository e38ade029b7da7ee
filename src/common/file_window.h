#pragma once
// Read-only views into a regular file through one mapped window at a time,
// so that bytes already in the page cache are used where they lie instead of
// being copied into a buffer first. The window is small enough for a 32-bit
// address space and is populated when mapped.
//
// A view is refused (null) when the file cannot be mapped there or when any
// of the window's pages is not in memory: such a page would be read from the
// disk on first touch, where an I/O error arrives as SIGBUS rather than as a
// failed read. Callers then read those bytes with read(2) instead.
#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/mapped_region.h"
#include "common/page_buffer.h"

class FileWindow {
public:
    // fileSize bytes of the file open on fd (not owned); windows of
    // windowSize bytes, a multiple of the page size, mapped with mapFlags
    // (MAP_POPULATE saves a page fault every few pages).
    FileWindow(int fd, uint64_t fileSize, std::size_t windowSize, int mapFlags = MAP_POPULATE)
        : m_fd(fd), m_fileSize(fileSize), m_windowSize(windowSize), m_mapFlags(mapFlags) {}

    // The len bytes at offset, which must lie inside the file and fit in a
    // window after the page rounding (len <= windowSize - page size); null
    // when they cannot be mapped or are not all in memory.
    const std::uint8_t* view(uint64_t offset, std::size_t len) {
        if (len == 0 || offset > m_fileSize || len > m_fileSize - offset) return nullptr;
        if (!m_region.valid() || offset < m_start || offset + len > m_start + m_region.size()) {
            if (!remap(offset)) return nullptr;
            if (offset + len > m_start + m_region.size()) return nullptr;
        }
        return m_region.data() + (offset - m_start);
    }

    // Bytes of the file that the window at offset covers from offset on:
    // what one view may take without a remap.
    std::size_t span(uint64_t offset) const {
        const uint64_t ullStart = offset - offset % PageBuffer::PageSize();
        const uint64_t ullEnd = std::min<uint64_t>(ullStart + m_windowSize, m_fileSize);
        return ullEnd > offset ? static_cast<std::size_t>(ullEnd - offset) : 0;
    }

private:
    bool remap(uint64_t offset) {
        const uint64_t ullPage = PageBuffer::PageSize();
        const uint64_t ullStart = offset - offset % ullPage;
        const uint64_t ullLen = std::min<uint64_t>(m_windowSize, m_fileSize - ullStart);
        m_region.reset();
        if (ullStart > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) ||
            !m_region.map(m_fd, static_cast<off_t>(ullStart), static_cast<std::size_t>(ullLen), m_mapFlags)) {
            return false;
        }
        m_resident.resize(static_cast<std::size_t>((ullLen + ullPage - 1) / ullPage));
        if (!m_region.resident(m_resident.data()) ||
            std::any_of(m_resident.begin(), m_resident.end(), [](unsigned char c) { return (c & 1) == 0; })) {
            m_region.reset();
            return false;
        }
        m_region.advise(MADV_SEQUENTIAL);
        m_start = ullStart;
        return true;
    }

    int m_fd;
    uint64_t m_fileSize;
    std::size_t m_windowSize;
    int m_mapFlags;
    uint64_t m_start = 0;
    MappedRegion m_region;
    std::vector<unsigned char> m_resident;
};
