#pragma once
// Bounded helpers for the tool's fixed-size, NUL-terminated text buffers.
// Every copy is cut to fit; nothing is ever written past the buffer.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace text {

// Copies src into dst (capacity cap bytes, cap > 0), cutting it to cap - 1
// characters. Returns false when the text had to be cut.
inline bool Copy(char* dst, std::size_t cap, const char* src) {
    if (cap == 0) return false;
    std::size_t n = std::strlen(src);
    bool fits = n < cap;
    if (!fits) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return fits;
}

template <std::size_t N>
inline bool Copy(char (&dst)[N], const char* src) { return Copy(dst, N, src); }

// Appends src to the text in dst when the whole of it fits; otherwise leaves
// dst unchanged and returns false.
inline bool AppendWhole(char* dst, std::size_t cap, const char* src) {
    std::size_t used = strnlen(dst, cap);
    std::size_t n = std::strlen(src);
    if (used >= cap || n >= cap - used) return false;
    std::memcpy(dst + used, src, n + 1);
    return true;
}

template <std::size_t N>
inline bool AppendWhole(char (&dst)[N], const char* src) { return AppendWhole(dst, N, src); }

// Appends src, cutting it to what still fits. Returns false when cut.
inline bool Append(char* dst, std::size_t cap, const char* src) {
    std::size_t used = strnlen(dst, cap);
    if (used >= cap) return false;
    return Copy(dst + used, cap - used, src);
}

template <std::size_t N>
inline bool Append(char (&dst)[N], const char* src) { return Append(dst, N, src); }

// snprintf into dst; returns false when the result was cut or formatting failed.
inline bool Format(char* dst, std::size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
inline bool Format(char* dst, std::size_t cap, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(dst, cap, fmt, ap);
    va_end(ap);
    return n >= 0 && static_cast<std::size_t>(n) < cap;
}

}  // namespace text
