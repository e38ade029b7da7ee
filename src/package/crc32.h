#pragma once
// CRC-32/MPEG-2 of the package payload.
#include <cstdint>

// Advances the running CRC over the bytes; a CRC starts at 0xFFFFFFFF.
uint32_t UPDATE_CrcCalc(const uint8_t* pucBuf, uint32_t ulLen, uint32_t ulCrc);
