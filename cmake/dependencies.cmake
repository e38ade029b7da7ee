# Third-party libraries of update_core; included by the top-level CMakeLists
# once the target exists.

# libcurl, easy interface: the HTTP and HTTPS download of the package. Any
# build serves (the tool calls no TLS function; on the device its TLS back end
# is mbed TLS). FindCURL takes a curl CMake package when there is one (it
# names a static build's own dependencies), else CURL_INCLUDE_DIR and
# CURL_LIBRARY. A static libcurl found without its CMake package needs its
# dependencies listed in UPDATE_CURL_EXTRA_LIBS, e.g. "mbedtls;mbedx509;mbedcrypto;z".
find_package(CURL REQUIRED)
set(UPDATE_CURL_EXTRA_LIBS "" CACHE STRING "Libraries a static libcurl depends on")
target_link_libraries(update_core PUBLIC CURL::libcurl ${UPDATE_CURL_EXTRA_LIBS})
