#pragma once
// The libcurl entry points that the HTTP download uses.
//
// Built with UPDATE_CURL_RUNTIME_LOAD, the library is loaded when the first
// download starts: every other start of the tool (each flash applet run is
// one) then neither spends the time to load libcurl and the libraries behind
// it nor keeps their pages resident. Otherwise (a device build with a static
// libcurl) they are the linked functions.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

struct UPDATE_CURL_API_S {
    CURL* (*pfnEasyInit)();
    CURLcode (*pfnEasySetopt)(CURL*, CURLoption, ...);
    CURLcode (*pfnEasyPerform)(CURL*);
    CURLcode (*pfnEasyGetinfo)(CURL*, CURLINFO, ...);
    void (*pfnEasyCleanup)(CURL*);
};

// The entry points, or null (with the reason logged) when libcurl cannot be loaded.
const UPDATE_CURL_API_S* UPDATE_GetCurl();
