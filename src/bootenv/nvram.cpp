#include "bootenv/nvram.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fixed_text.h"
#include "common/unique_fd.h"

void NVRAM_FillPara(NVRAM_PARA_S* pstPara, const char* pszName, const char* pszValue) {
    std::memset(pstPara, 0, sizeof(*pstPara));
    text::Copy(pstPara->szName, pszName);
    text::Copy(pstPara->szValue, pszValue);
}

int SetEnvToFlash(NVRAM_PARA_S* pstPara) {
    return NVRAM_SetEnvOn(NVRAM_DEV_PATH, pstPara);
}

int NVRAM_SetEnvOn(const char* pszDev, NVRAM_PARA_S* pstPara) {
    const int iLine = __LINE__; UniqueFd dev(open(pszDev, O_RDWR));
    if (!dev) {
        std::printf("open %s failed in %s at line %d\n", pszDev, "SetEnvToFlash", iLine);
        std::fflush(stdout);
        return -1;
    }
    if (ioctl(dev.get(), NVRAM_SET_REQUEST, pstPara) < 0) {
        // Bounded by the fields, whatever the caller left in them.
        std::printf("Failed to set nvram value(%.*s) of %.*s, errno(%s)\n", static_cast<int>(NVRAM_VALUE_LEN),
                    pstPara->szValue, static_cast<int>(NVRAM_NAME_LEN), pstPara->szName, std::strerror(errno));
        std::fflush(stdout);
        return -1;
    }
    return 0;
}
