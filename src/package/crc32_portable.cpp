// CRC-32/MPEG-2 in portable C++: the byte-wise table loop and slicing-by-16.

#include <cstddef>
#include <cstdint>

#include "package/crc32.h"
#include "package/crc32_kernels.h"

namespace crc32mpeg2 {
namespace {

// aulTable[k][b] is the CRC register that results from shifting byte b into
// the top of a zero register and then k zero bytes after it; aulTable[0] is
// the table of the byte-wise loop.
struct SliceTables {
    uint32_t aulTable[16][256];
};

constexpr SliceTables MakeSliceTables() {
    SliceTables stTables{};
    for (uint32_t ulByte = 0; ulByte < 256; ++ulByte) {
        uint32_t ulReg = ulByte << 24;
        for (int iBit = 0; iBit < 8; ++iBit) {
            ulReg = (ulReg & 0x80000000u) ? (ulReg << 1) ^ kPoly : (ulReg << 1);
        }
        stTables.aulTable[0][ulByte] = ulReg;
    }
    for (int iSlice = 1; iSlice < 16; ++iSlice) {
        for (uint32_t ulByte = 0; ulByte < 256; ++ulByte) {
            const uint32_t ulPrev = stTables.aulTable[iSlice - 1][ulByte];
            stTables.aulTable[iSlice][ulByte] = (ulPrev << 8) ^ stTables.aulTable[0][ulPrev >> 24];
        }
    }
    return stTables;
}

constexpr SliceTables g_stTables = MakeSliceTables();
static_assert(g_stTables.aulTable[0][1] == kPoly, "entry 1 of the byte table is the polynomial");

}  // namespace

uint32_t Bytewise(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc) {
    const uint32_t* pulTable = g_stTables.aulTable[0];
    for (size_t i = 0; i < ulLen; ++i) {
        ulCrc = (ulCrc << 8) ^ pulTable[(ulCrc >> 24) ^ pucBuf[i]];
    }
    return ulCrc;
}

uint32_t Slicing(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc) {
    // Byte loads only: the same on any byte order and alignment, and faster
    // here than assembling words.
    const auto& T = g_stTables.aulTable;
    while (ulLen >= 16) {
        const uint8_t* p = pucBuf;
        ulCrc = T[15][p[0] ^ (ulCrc >> 24)] ^ T[14][p[1] ^ ((ulCrc >> 16) & 0xFF)] ^
                T[13][p[2] ^ ((ulCrc >> 8) & 0xFF)] ^ T[12][p[3] ^ (ulCrc & 0xFF)] ^ T[11][p[4]] ^ T[10][p[5]] ^
                T[9][p[6]] ^ T[8][p[7]] ^ T[7][p[8]] ^ T[6][p[9]] ^ T[5][p[10]] ^ T[4][p[11]] ^ T[3][p[12]] ^
                T[2][p[13]] ^ T[1][p[14]] ^ T[0][p[15]];
        pucBuf += 16;
        ulLen -= 16;
    }
    return Bytewise(pucBuf, ulLen, ulCrc);
}

}  // namespace crc32mpeg2
