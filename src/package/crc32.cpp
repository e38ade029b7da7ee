#include "package/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t UPDATE_CrcCalc(const uint8_t* pucBuf, uint32_t ulLen, uint32_t ulCrc) {
    for (uint32_t i = 0; i < ulLen; ++i) ulCrc = (ulCrc << 8) ^ kTable[(ulCrc >> 24) ^ pucBuf[i]];
    return ulCrc;
}
