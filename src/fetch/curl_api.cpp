#include "fetch/curl_api.h"

#include <mutex>

#include "foundation/log.h"

#ifdef UPDATE_CURL_RUNTIME_LOAD
#include <dlfcn.h>

namespace {

template <typename Fn>
bool Resolve(void* pvLib, const char* pszName, Fn* pfn) {
    *pfn = reinterpret_cast<Fn>(dlsym(pvLib, pszName));
    if (*pfn) return true;
    UPDATE_LOG("Fail to find %s in %s\n", pszName, UPDATE_CURL_SONAME);
    return false;
}

const UPDATE_CURL_API_S* Load() {
    static UPDATE_CURL_API_S stApi;
    void* pvLib = dlopen(UPDATE_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!pvLib) {
        const char* pszErr = dlerror();
        UPDATE_LOG("Fail to load %s: %s\n", UPDATE_CURL_SONAME, pszErr ? pszErr : "unknown error");
        return nullptr;
    }
    // The library stays loaded until the process ends.
    bool bOk = Resolve(pvLib, "curl_easy_init", &stApi.pfnEasyInit) &&
               Resolve(pvLib, "curl_easy_setopt", &stApi.pfnEasySetopt) &&
               Resolve(pvLib, "curl_easy_perform", &stApi.pfnEasyPerform) &&
               Resolve(pvLib, "curl_easy_getinfo", &stApi.pfnEasyGetinfo) &&
               Resolve(pvLib, "curl_easy_cleanup", &stApi.pfnEasyCleanup);
    return bOk ? &stApi : nullptr;
}

}  // namespace

const UPDATE_CURL_API_S* UPDATE_GetCurl() {
    static std::once_flag once;
    static const UPDATE_CURL_API_S* pstApi = nullptr;
    std::call_once(once, [] { pstApi = Load(); });
    return pstApi;
}

#else

// The function-like type-checking macros of curl.h would hide the functions.
#undef curl_easy_setopt
#undef curl_easy_getinfo

const UPDATE_CURL_API_S* UPDATE_GetCurl() {
    static const UPDATE_CURL_API_S stApi = {curl_easy_init, curl_easy_setopt, curl_easy_perform,
                                            curl_easy_getinfo, curl_easy_cleanup};
    return &stApi;
}

#endif
