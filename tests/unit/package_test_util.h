#pragma once
// Helpers of the package tests: a package image built byte by byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "package/pack_format.h"

namespace pkgtest {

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

}  // namespace pkgtest
