#pragma once
// A failure's result code and its text, returned beside the code to the
// caller that reports it. Each caller on the way may put what it was doing in
// front of the text, so that the line finally logged reads
// "what the caller was doing: what failed" (for instance
// "uImage: the image of 123 bytes does not fit /dev/mtd4 (100 bytes)").
//
// The code follows the tool's result convention (0 success, -1 a general
// failure, the codes of common/result_codes.h). The text is a bounded,
// NUL-terminated buffer: a text that does not fit is cut at its end, never
// written past it.
#include <cstddef>
#include <cstdint>

// Room for a path or command line (UPDATE_PATH_LEN) with the words around it.
constexpr std::size_t UPDATE_FAULT_TEXT_LEN = 1024;

struct UPDATE_FAULT_S {
    int32_t lCode = 0;                       // 0 while nothing has failed
    char szText[UPDATE_FAULT_TEXT_LEN] = {};

    bool bFailed() const { return lCode != 0; }
    const char* Text() const { return szText; }

    // Records a failure with its code (not 0) and its text, replacing what
    // was there; returns the code, for "return stFault.Set(...)".
    int Set(int iCode, const char* pszFmt, ...) __attribute__((format(printf, 3, 4)));
    // Puts "CONTEXT: " in front of the text; the code stays. Returns the code.
    int AddContext(const char* pszFmt, ...) __attribute__((format(printf, 2, 3)));
    // Back to no failure.
    void Clear();
};
