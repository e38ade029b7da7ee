#include "fetch/curl_api.h"

#include <optional>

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

// The entry points of the library, loaded once; none when it or one of them is missing.
std::optional<UPDATE_CURL_API_S> Load() {
    void* pvLib = dlopen(UPDATE_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!pvLib) {
        const char* pszErr = dlerror();
        UPDATE_LOG("Fail to load %s: %s\n", UPDATE_CURL_SONAME, pszErr ? pszErr : "unknown error");
        return std::nullopt;
    }
    // The library stays loaded until the process ends.
    UPDATE_CURL_API_S stApi{};
    bool bOk = Resolve(pvLib, "curl_easy_init", &stApi.pfnEasyInit) &&
               Resolve(pvLib, "curl_easy_setopt", &stApi.pfnEasySetopt) &&
               Resolve(pvLib, "curl_easy_perform", &stApi.pfnEasyPerform) &&
               Resolve(pvLib, "curl_easy_getinfo", &stApi.pfnEasyGetinfo) &&
               Resolve(pvLib, "curl_easy_cleanup", &stApi.pfnEasyCleanup);
    if (!bOk) return std::nullopt;
    return stApi;
}

}  // namespace

const UPDATE_CURL_API_S* UPDATE_GetCurl() {
    // Initialized once, by the first caller, whichever thread that is.
    static const std::optional<UPDATE_CURL_API_S> s_optApi = Load();
    return s_optApi ? &*s_optApi : nullptr;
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
