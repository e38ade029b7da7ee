// The OEM archive from outside: the member check that decides whether the
// archive may be unpacked.
#include <cstring>

#include "custom/zip_check.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, std::size_t uLen) {
    fuzzsupport::TargetScope scope;
    static fuzzsupport::MemFile file;
    char szBad[64];
    std::memset(szBad, 'x', sizeof(szBad));
    int iRet = UPDATE_CheckZipMembers(file.Set(pucData, uLen), szBad, sizeof(szBad));
    if (iRet != 0 && iRet != -1) __builtin_trap();
    if (!memchr(szBad, '\0', sizeof(szBad))) __builtin_trap();
    (void)UPDATE_IsSafeZipName(reinterpret_cast<const char*>(pucData), uLen);
    return 0;
}
