// Manufacturing info from an OEM archive against the unit's NVRAM listing:
// the line-piece copy that puts the unit's own identity lines in.
#include <cstring>

#include "custom/manuinfo.h"
#include "fuzz_support.h"

namespace {

// The unit's NVRAM listing of this input; a key's line is the first that
// contains it, as "cat /proc/nvram | grep KEY" gives it.
std::string g_nvram;

bool ListingLine(const char* pszKey, char* pszLine, std::size_t uCap) {
    for (std::size_t uPos = 0; uPos < g_nvram.size();) {
        std::size_t uEnd = g_nvram.find('\n', uPos);
        uEnd = uEnd == std::string::npos ? g_nvram.size() : uEnd + 1;
        std::string line = g_nvram.substr(uPos, uEnd - uPos);
        if (line.find(pszKey) != std::string::npos) {
            std::size_t n = std::min(line.size(), uCap - 1);
            std::memcpy(pszLine, line.data(), n);
            pszLine[n] = '\0';
            return true;
        }
        uPos = uEnd;
    }
    return false;
}

// The copy of src with the listing; its output, or false on an error.
bool Copy(const std::string& src, UPDATE_NVRAM_LINE_F pfn, std::string* pOut) {
    FILE* pSrc = fmemopen(const_cast<char*>(src.data()), src.size(), "r");
    if (!pSrc) return false;
    char* pBuf = nullptr;
    std::size_t uBuf = 0;
    FILE* pDst = open_memstream(&pBuf, &uBuf);
    if (!pDst) {
        std::fclose(pSrc);
        return false;
    }
    int iRet = UPDATE_CopyManuInfo(pSrc, pDst, pfn);
    std::fclose(pSrc);
    std::fclose(pDst);
    pOut->assign(pBuf, uBuf);
    std::free(pBuf);
    return iRet == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, std::size_t uLen) {
    fuzzsupport::TargetScope scope;
    // The file, a NUL, then the listing.
    const uint8_t* pucSep = static_cast<const uint8_t*>(memchr(pucData, 0, uLen));
    std::size_t uSrc = pucSep ? static_cast<std::size_t>(pucSep - pucData) : uLen;
    std::string src(reinterpret_cast<const char*>(pucData), uSrc);
    g_nvram = pucSep ? std::string(reinterpret_cast<const char*>(pucSep + 1), uLen - uSrc - 1) : std::string();
    if (src.empty()) return 0;  // fmemopen takes no empty buffer

    std::string out;
    if (!Copy(src, ListingLine, &out)) __builtin_trap();
    // Without identity lines to put in, the copy is the file byte for byte.
    if (!Copy(src, nullptr, &out) || out != src) __builtin_trap();
    return 0;
}
