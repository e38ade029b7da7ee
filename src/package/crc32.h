#pragma once
// Payload CRC of a firmware package: CRC-32/MPEG-2.
//
// Polynomial 0x04C11DB7, bits taken most significant first (neither input
// nor output reflected), initial value 0xFFFFFFFF, no final XOR. The CRC of
// the nine ASCII bytes "123456789" is 0x0376E6E7.
//
// Every function below takes the running CRC and returns it advanced over
// the bytes, so a stream can be handed over in pieces of any size: a caller
// starts with 0xFFFFFFFF and the value after the last piece is the CRC.

#include <cstddef>
#include <cstdint>
#include <vector>

// Start value of the running CRC.
constexpr uint32_t UPDATE_CRC_INIT = 0xFFFFFFFFu;

// Advances the running CRC ulCrc over ulLen bytes at pucBuf with the fastest
// implementation this CPU can run (measured once, on first use).
uint32_t UPDATE_CrcCalc(const uint8_t* pucBuf, uint32_t ulLen, uint32_t ulCrc);

// The running CRC of A followed by B from the running CRC of A (ulCrcA) and
// the CRC of B alone started from a zero register (ulCrcB0), B being
// ullLenB bytes long: the CRC is linear, and ullLenB bytes move a register
// by the factor x^(8 * ullLenB) modulo the polynomial. Lets parts of a
// stream be computed apart and joined.
uint32_t UPDATE_CrcCombine(uint32_t ulCrcA, uint32_t ulCrcB0, uint64_t ullLenB);

namespace crc32mpeg2 {

using CrcFn = uint32_t (*)(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc);

// One byte per step through the 256-entry table:
// crc = (crc << 8) ^ table[(crc >> 24) ^ b].
uint32_t Bytewise(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc);

// Portable slicing-by-16: sixteen table look-ups per 16 bytes, in plain C++
// that gives the same result on any byte order and alignment.
uint32_t Slicing(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc);

// Carry-less multiply folding with the best kernel this CPU has (x86-64:
// VPCLMULQDQ on 512-bit registers, else PCLMULQDQ; ARMv8: PMULL). Where the
// CPU has none it computes with Slicing.
uint32_t Folded(const uint8_t* pucBuf, size_t ulLen, uint32_t ulCrc);

// Whether Folded runs a carry-less multiply kernel on this CPU.
bool FoldedAvailable();

// One implementation of the CRC.
struct CrcPath {
    const char* pszName;
    CrcFn pfnCalc;
};

// Every implementation that this build can run on this CPU, the table-driven
// ones first, then each folding kernel, slowest first (on most CPUs; the
// last entry is what Folded runs). UPDATE_CrcCalc uses the one of them, byte-
// wise loop aside, that ran fastest here.
std::vector<CrcPath> AvailablePaths();

}  // namespace crc32mpeg2
