#include "common/fault.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/fixed_text.h"

int UPDATE_FAULT_S::Set(int iCode, const char* pszFmt, ...) {
    lCode = iCode;
    va_list ap;
    va_start(ap, pszFmt);
    if (std::vsnprintf(szText, sizeof(szText), pszFmt, ap) < 0) szText[0] = '\0';
    va_end(ap);
    return lCode;
}

int UPDATE_FAULT_S::AddContext(const char* pszFmt, ...) {
    char szWhole[UPDATE_FAULT_TEXT_LEN];
    va_list ap;
    va_start(ap, pszFmt);
    int n = std::vsnprintf(szWhole, sizeof(szWhole), pszFmt, ap);
    va_end(ap);
    if (n < 0) return lCode;  // no context to add: the text stays as it is
    text::Append(szWhole, ": ");
    text::Append(szWhole, szText);
    text::Copy(szText, szWhole);
    return lCode;
}

void UPDATE_FAULT_S::Clear() {
    lCode = 0;
    szText[0] = '\0';
}
