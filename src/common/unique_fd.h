#pragma once
// RAII owners for descriptors, stdio handles and pipes: every path out of a
// function releases what it took.
#include <cstdio>
#include <unistd.h>

#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    // Closes now and reports the result of close(2).
    int close() {
        int rc = m_fd >= 0 ? ::close(m_fd) : 0;
        m_fd = -1;
        return rc;
    }

private:
    int m_fd = -1;
};

template <int (*Closer)(FILE*)>
class BasicUniqueFile {
public:
    BasicUniqueFile() = default;
    explicit BasicUniqueFile(FILE* f) : m_f(f) {}
    BasicUniqueFile(const BasicUniqueFile&) = delete;
    BasicUniqueFile& operator=(const BasicUniqueFile&) = delete;
    BasicUniqueFile(BasicUniqueFile&& other) noexcept : m_f(std::exchange(other.m_f, nullptr)) {}
    BasicUniqueFile& operator=(BasicUniqueFile&& other) noexcept {
        if (this != &other) {
            close();
            m_f = std::exchange(other.m_f, nullptr);
        }
        return *this;
    }
    ~BasicUniqueFile() { close(); }

    FILE* get() const { return m_f; }
    explicit operator bool() const { return m_f != nullptr; }
    // Closes now and returns the closer's result (for a pipe: the wait status).
    int close() {
        int rc = m_f ? Closer(m_f) : 0;
        m_f = nullptr;
        return rc;
    }

private:
    FILE* m_f = nullptr;
};

using UniqueFile = BasicUniqueFile<std::fclose>;
using UniquePipe = BasicUniqueFile<::pclose>;
