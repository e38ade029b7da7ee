#pragma once
// Helpers of the fuzz targets: the input as a file that lives in memory, and
// the input cut into NUL-separated words.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzzsupport {

// One memory-backed file per process, rewritten with each input; readers
// open it by its /proc path like any other file.
class MemFile {
public:
    MemFile() {
        m_fd = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (m_fd < 0) std::abort();
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~MemFile() { close(m_fd); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    const char* Set(const uint8_t* pucData, std::size_t uLen) {
        if (ftruncate(m_fd, 0) != 0) std::abort();
        std::size_t uDone = 0;
        while (uDone < uLen) {
            ssize_t n = pwrite(m_fd, pucData + uDone, uLen - uDone, static_cast<off_t>(uDone));
            if (n <= 0) std::abort();
            uDone += static_cast<std::size_t>(n);
        }
        return m_path.c_str();
    }

private:
    int m_fd = -1;
    std::string m_path;
};

// The input cut at every NUL into at most uMax words (the last one keeps
// the rest, NULs included).
inline std::vector<std::string> Words(const uint8_t* pucData, std::size_t uLen, std::size_t uMax) {
    std::vector<std::string> words;
    std::size_t uStart = 0;
    for (std::size_t i = 0; i < uLen && words.size() + 1 < uMax; ++i) {
        if (pucData[i] != 0) continue;
        words.emplace_back(reinterpret_cast<const char*>(pucData) + uStart, i - uStart);
        uStart = i + 1;
    }
    words.emplace_back(reinterpret_cast<const char*>(pucData) + uStart, uLen - uStart);
    return words;
}

// A fixed-size text buffer filled from a word: cut to fit, zero-filled.
template <std::size_t N>
void Fill(char (&szDst)[N], const std::string& word) {
    std::size_t n = word.size() < N - 1 ? word.size() : N - 1;
    for (std::size_t i = 0; i < N; ++i) szDst[i] = i < n ? word[i] : '\0';
}

}  // namespace fuzzsupport

// A fuzz target never starts a program or signals a process: while an input
// runs (a TargetScope lives), the tool's ways of doing so end the run at
// once, so a reader that reaches one is a finding (it needs a seam).
// libFuzzer itself starts its workers with system(), outside any input.
namespace fuzzsupport {

inline bool g_bInTarget = false;

struct TargetScope {
    TargetScope() { g_bInTarget = true; }
    ~TargetScope() { g_bInTarget = false; }
    TargetScope(const TargetScope&) = delete;
    TargetScope& operator=(const TargetScope&) = delete;
};

template <typename Fn>
Fn Next(const char* pszName) {
    if (g_bInTarget) __builtin_trap();
    Fn pfn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, pszName));
    if (!pfn) std::abort();
    return pfn;
}

}  // namespace fuzzsupport

extern "C" {
int system(const char* pszCmd) { return fuzzsupport::Next<int (*)(const char*)>("system")(pszCmd); }
FILE* popen(const char* pszCmd, const char* pszMode) {
    return fuzzsupport::Next<FILE* (*)(const char*, const char*)>("popen")(pszCmd, pszMode);
}
int kill(pid_t pid, int iSig) { return fuzzsupport::Next<int (*)(pid_t, int)>("kill")(pid, iSig); }
int execv(const char* pszPath, char* const* ppszArgv) {
    return fuzzsupport::Next<int (*)(const char*, char* const*)>("execv")(pszPath, ppszArgv);
}
int execve(const char* pszPath, char* const* ppszArgv, char* const* ppszEnv) {
    return fuzzsupport::Next<int (*)(const char*, char* const*, char* const*)>("execve")(pszPath, ppszArgv,
                                                                                        ppszEnv);
}
int execvp(const char* pszFile, char* const* ppszArgv) {
    return fuzzsupport::Next<int (*)(const char*, char* const*)>("execvp")(pszFile, ppszArgv);
}
}
