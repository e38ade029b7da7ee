#include "foundation/log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/fixed_text.h"
#include "foundation/status_json.h"

FILE* g_pLogFile = nullptr;

namespace {

// Guards g_pLogFile: a worker thread may still log while the main thread
// closes the file at the end of the run.
std::mutex g_logMutex;

std::string FormatMessage(const char* pszFormat, va_list ap) {
    char szSmall[512];
    va_list apCopy;
    va_copy(apCopy, ap);
    int n = std::vsnprintf(szSmall, sizeof(szSmall), pszFormat, apCopy);
    va_end(apCopy);
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < sizeof(szSmall)) return std::string(szSmall, n);
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), pszFormat, ap);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

std::string FormatPrefix(const char* pszModule, int iLine) {
    std::time_t now = std::time(nullptr);
    std::tm stTm{};
    localtime_r(&now, &stTm);
    char szDate[12];
    char szTime[12];
    text::Format(szDate, sizeof(szDate), "%.4d-%.2d-%.2d", stTm.tm_year + 1900, stTm.tm_mon + 1,
                 stTm.tm_mday);
    text::Format(szTime, sizeof(szTime), "%.2d:%.2d:%.2d", stTm.tm_hour, stTm.tm_min, stTm.tm_sec);
    char szPrefix[96];
    text::Format(szPrefix, sizeof(szPrefix), "%s %s[%s %d]", szDate, szTime, pszModule, iLine);
    return szPrefix;
}

// One fwrite per stream: stdio locks the stream for the call, so lines of two
// threads never mix.
void WriteWhole(FILE* pFile, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), pFile);
    std::fflush(pFile);
}

}  // namespace

void UPDATE_LogWrite(const char* pszModule, int iLine, bool bConsole, const char* pszFormat, ...) {
    va_list ap;
    va_start(ap, pszFormat);
    std::string message = FormatMessage(pszFormat, ap);
    va_end(ap);

    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        if (g_pLogFile) WriteWhole(g_pLogFile, FormatPrefix(pszModule, iLine) + message);
    }
    if (bConsole) {
        WriteWhole(stdout, message);
        UPDATE_StatusConsole(message);
    }
}

void UPDATE_OpenLog() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_pLogFile) std::fclose(g_pLogFile);
    g_pLogFile = std::fopen(UPDATE_LOG_PATH, "a+");
    if (!g_pLogFile) {
        std::printf("Open log file %s failed\n", UPDATE_LOG_PATH);
        std::fflush(stdout);
    }
}

void UPDATE_CloseLog() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_pLogFile) std::fclose(g_pLogFile);
    g_pLogFile = nullptr;
}
