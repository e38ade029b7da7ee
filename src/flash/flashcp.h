#pragma once
// The flashcp applet: copies a byte range of an image file onto an MTD flash
// device at a flash offset, erasing exactly the blocks it needs first and
// reading everything back to verify it.
#include <sys/types.h>

#include <cstdint>

constexpr unsigned FLASHCP_BUF_SIZE = 8192;

struct FLASHCP_ARGS_S {
    uint32_t ulFileOffset;   // -g: where the range starts in the image file
    uint32_t ulLength;       // -l: bytes to copy; 0 means the whole file
    uint32_t ulFlashOffset;  // -o: where writing starts on the device
    const char* pszFile;     // first operand ("" when missing)
    const char* pszDev;      // second operand ("" when missing)
};

// Parses "-g", "-l" and "-o" values: unsigned, automatic base, the leading
// numeric part of the text (0 when there is none); values above 32 bits
// saturate at 0xFFFFFFFF.
uint32_t FLASHCP_ParseNumber(const char* pszText);

// The length of a copy without -l (or with -l 0): the file's size, at most
// 0xFFFFFFFF bytes.
uint32_t FLASHCP_WholeFileLength(off_t llFileSize);

// Parses the command line (program name first). Returns 0, or 1 after the
// usage text for -h, an unknown option or an option without its value.
int FLASHCP_ParseArgs(int iArgc, char** ppszArgv, FLASHCP_ARGS_S* pstArgs);

// The progress line "\r<label>: <cur>/<total> (<pct>%) " into a buffer of
// cap bytes.
void FLASHCP_FormatProgress(char* pszOut, unsigned uCap, const char* pszLabel, uint32_t ulCurrent,
                            uint32_t ulTotal);

// Size of the file windows the image chunks are taken from.
constexpr unsigned FLASHCP_MAP_WINDOW_SIZE = 4u << 20;

// The write pass then the verify pass over already-erased flash: copies
// ulLength bytes from the file at ulFileOffset to the device at ulFlashOffset
// in chunks of FLASHCP_BUF_SIZE and compares the read-back. Both buffers hold
// FLASHCP_BUF_SIZE bytes. Ends the process with status 1 on any failure.
// With bMapImage the chunks of a regular file whose pages are in memory are
// taken straight from a mapping of it, without a copy; other files, and
// every chunk with bMapImage false, are read into pucData.
void FLASHCP_WriteAndVerify(int iFileFd, int iDevFd, const FLASHCP_ARGS_S& stArgs,
                            unsigned char* pucData, unsigned char* pucReadBack, bool bMapImage = true);
