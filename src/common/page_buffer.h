#pragma once
// A heap block for file and flash I/O that starts on a page boundary.
//
// read(2) into a large buffer that starts a few bytes past a page boundary
// (where malloc puts big blocks) is several times slower than into an aligned
// one on some kernels, and MTD reads and writes of whole pages prefer it too.
// Every I/O buffer of the tool and of fwpack comes from here.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

class PageBuffer {
public:
    PageBuffer() = default;
    // Allocates size bytes (not zero-filled); valid() is false when the
    // allocation failed or size is 0.
    explicit PageBuffer(std::size_t size) { allocate(size); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    PageBuffer(PageBuffer&& other) noexcept
        : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}
    PageBuffer& operator=(PageBuffer&& other) noexcept {
        if (this != &other) {
            std::free(m_data);
            m_data = std::exchange(other.m_data, nullptr);
            m_size = std::exchange(other.m_size, 0);
        }
        return *this;
    }
    ~PageBuffer() { std::free(m_data); }

    // Replaces the block with a new one of size bytes; false when it failed
    // (the buffer is then empty).
    bool allocate(std::size_t size) {
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        if (size == 0) return false;
        void* p = nullptr;
        if (posix_memalign(&p, PageSize(), size) != 0) return false;
        m_data = static_cast<std::uint8_t*>(p);
        m_size = size;
        return true;
    }

    std::uint8_t* data() { return m_data; }
    const std::uint8_t* data() const { return m_data; }
    char* chars() { return reinterpret_cast<char*>(m_data); }
    std::size_t size() const { return m_size; }
    bool valid() const { return m_data != nullptr; }
    explicit operator bool() const { return valid(); }

    static std::size_t PageSize() {
        long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : 4096u;
    }

private:
    std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0;
};
