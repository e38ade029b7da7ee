#pragma once
// RAII owner of a read-only file mapping: munmap on every path out.
#include <sys/mman.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <utility>

class MappedRegion {
public:
    MappedRegion() = default;
    MappedRegion(const MappedRegion&) = delete;
    MappedRegion& operator=(const MappedRegion&) = delete;
    MappedRegion(MappedRegion&& other) noexcept
        : m_addr(std::exchange(other.m_addr, nullptr)), m_size(std::exchange(other.m_size, 0)) {}
    MappedRegion& operator=(MappedRegion&& other) noexcept {
        if (this != &other) {
            reset();
            m_addr = std::exchange(other.m_addr, nullptr);
            m_size = std::exchange(other.m_size, 0);
        }
        return *this;
    }
    ~MappedRegion() { reset(); }

    // Maps size bytes of fd from offset (a multiple of the page size),
    // read-only and private, replacing any earlier mapping. False when the
    // kernel refuses; the region is then empty.
    bool map(int fd, off_t offset, std::size_t size, int flags = 0) {
        reset();
        if (size == 0) return false;
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | flags, fd, offset);
        if (p == MAP_FAILED) return false;
        m_addr = p;
        m_size = size;
        return true;
    }

    // An access-pattern hint (madvise); the mapping works without it.
    void advise(int advice) const {
        if (m_addr) (void)::madvise(m_addr, m_size, advice);
    }

    // mincore(2) of the mapping: one byte per page, bit 0 set for a page in
    // memory. False when the kernel cannot tell.
    bool resident(unsigned char* pucPages) const {
        return m_addr && ::mincore(m_addr, m_size, pucPages) == 0;
    }

    void reset() {
        if (m_addr) ::munmap(m_addr, m_size);
        m_addr = nullptr;
        m_size = 0;
    }

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(m_addr); }
    std::size_t size() const { return m_size; }
    bool valid() const { return m_addr != nullptr; }

private:
    void* m_addr = nullptr;
    std::size_t m_size = 0;
};
