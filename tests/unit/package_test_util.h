#pragma once
// Helpers of the package tests: a scratch directory, whole-file reads and
// writes, a captured log file, and a package image built byte by byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "entry/log.h"
#include "package/pack_format.h"

namespace pkgtest {

class TempDir {
public:
    TempDir() {
        char szTemplate[] = "/tmp/update_pkg_test.XXXXXX";
        const char* pszDir = mkdtemp(szTemplate);
        if (!pszDir) throw std::runtime_error("mkdtemp failed");
        m_path = pszDir;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Dir() const { return m_path; }

private:
    std::string m_path;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Points the tool's log file at a scratch file for the lifetime of the
// object; Text() is what the log file received.
class LogCapture {
public:
    explicit LogCapture(const std::string& path) : m_path(path), m_pPrev(g_pLogFile) {
        g_pLogFile = std::fopen(path.c_str(), "w+");
    }
    ~LogCapture() {
        if (g_pLogFile) std::fclose(g_pLogFile);
        g_pLogFile = m_pPrev;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const {
        std::fflush(g_pLogFile);
        return ReadFile(m_path);
    }
    std::size_t Count(const std::string& needle) const {
        std::string text = Text();
        std::size_t n = 0;
        for (std::size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
        return n;
    }

private:
    std::string m_path;
    FILE* m_pPrev;
};

inline void PutLe32(std::string& bytes, std::size_t offset, uint32_t value) {
    if (bytes.size() < offset + 4) bytes.resize(offset + 4, '\0');
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Writes a descriptor at its place in the file image (which grows to hold it).
inline void PutDesc(std::string& bytes, uint32_t slot, const char* name, uint32_t length, uint32_t offset,
                    uint32_t flash = 0, uint32_t reserved = 0) {
    std::size_t at = static_cast<std::size_t>(UPDATE_FileDescOffset(slot));
    if (bytes.size() < at + PACK_FILE_SIZE) bytes.resize(at + PACK_FILE_SIZE, '\0');
    std::memset(&bytes[at], 0, PACK_FILE_SIZE);
    std::memcpy(&bytes[at], name, std::strlen(name));
    PutLe32(bytes, at + 128, length);
    PutLe32(bytes, at + 132, offset);
    PutLe32(bytes, at + 136, flash);
    PutLe32(bytes, at + 140, reserved);
}

// A 4096-byte header with the given texts and count; descriptors are added
// with PutDesc, payload bytes appended.
inline std::string MakeHeader(const std::string& version, const std::string& compat, uint32_t count) {
    std::string bytes(PACK_HEAD_SIZE, '\0');
    std::memcpy(&bytes[0], version.data(), std::min<std::size_t>(version.size(), PACK_VERSION_INFO_LEN));
    std::memcpy(&bytes[PACK_VERSION_INFO_LEN], compat.data(),
                std::min<std::size_t>(compat.size(), PACK_COMPAT_LIST_LEN));
    PutLe32(bytes, PACK_FILE_NUM_OFFSET, count);
    return bytes;
}

// Bytes that differ from one position to the next, so that a misplaced copy shows.
inline std::string Pattern(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace pkgtest
