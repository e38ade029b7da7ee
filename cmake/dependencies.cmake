# Third-party libraries of the folder libraries; included by the top-level CMakeLists
# once the targets exist.

# libcurl, easy interface: the HTTP and HTTPS download of the package. Any
# build serves (the tool calls no TLS function; on the device its TLS back end
# is mbed TLS). FindCURL takes a curl CMake package when there is one (it
# names a static build's own dependencies), else CURL_INCLUDE_DIR and
# CURL_LIBRARY. A static libcurl found without its CMake package needs its
# dependencies listed in UPDATE_CURL_EXTRA_LIBS, e.g. "mbedtls;mbedx509;mbedcrypto;z".
#
# With UPDATE_CURL_RUNTIME_LOAD (the default for a shared libcurl) the tool
# loads the library by its soname when the first download starts, so that the
# many short starts of the tool (every flash applet run) do not load libcurl
# and everything behind it. A device build with a static libcurl turns it off.
# fwpack alone (UPDATE_FWPACK_ONLY) downloads nothing.
if(NOT UPDATE_FWPACK_ONLY)
  find_package(CURL REQUIRED)
  set(UPDATE_CURL_EXTRA_LIBS "" CACHE STRING "Libraries a static libcurl depends on")
  option(UPDATE_CURL_RUNTIME_LOAD "Load libcurl when the first download starts" ON)
  set(UPDATE_CURL_SONAME "libcurl.so.4" CACHE STRING "Soname of the libcurl loaded at run time")
  if(UPDATE_CURL_RUNTIME_LOAD)
    get_target_property(UPDATE_CURL_INCLUDES CURL::libcurl INTERFACE_INCLUDE_DIRECTORIES)
    if(UPDATE_CURL_INCLUDES)
      target_include_directories(update_fetch PUBLIC ${UPDATE_CURL_INCLUDES})
    endif()
    target_compile_definitions(update_fetch PRIVATE UPDATE_CURL_RUNTIME_LOAD
                               UPDATE_CURL_SONAME="${UPDATE_CURL_SONAME}")
    target_link_libraries(update_fetch PUBLIC ${CMAKE_DL_LIBS})
  else()
    target_link_libraries(update_fetch PUBLIC CURL::libcurl ${UPDATE_CURL_EXTRA_LIBS})
  endif()
endif()

# mbed TLS crypto library, 2.28 (Debian 12: libmbedtls-dev) or 3.x (the
# device build's 3.6 LTS; scripts/test-libs): SHA-256 and ECDSA P-256 of the
# package signature, in the tool and in fwpack. Only libmbedcrypto is needed
# (the pk, ecdsa and sha256 modules live there in both series); the calls
# that differ between them are in src/common/mbedtls_context.h. The static archive is preferred: the tool starts often and
# briefly, and a packaged tool extracted on a device must not depend on the
# soname of the device's own mbed TLS. find_library follows the library
# architecture and find root of a cross build (cmake/toolchain-*.cmake), so an
# armhf build finds /usr/lib/arm-linux-gnueabihf/libmbedcrypto.a.
option(UPDATE_MBEDTLS_STATIC "Link mbed TLS's crypto library statically" ON)
find_path(UPDATE_MBEDTLS_INCLUDE_DIR mbedtls/pk.h)
if(UPDATE_MBEDTLS_STATIC)
  find_library(UPDATE_MBEDCRYPTO_LIBRARY NAMES libmbedcrypto.a mbedcrypto)
else()
  find_library(UPDATE_MBEDCRYPTO_LIBRARY NAMES mbedcrypto)
endif()
if(NOT UPDATE_MBEDTLS_INCLUDE_DIR OR NOT UPDATE_MBEDCRYPTO_LIBRARY)
  message(FATAL_ERROR "mbed TLS not found (install libmbedtls-dev)")
endif()
add_library(update_mbedcrypto UNKNOWN IMPORTED)
set_target_properties(update_mbedcrypto PROPERTIES
  IMPORTED_LOCATION ${UPDATE_MBEDCRYPTO_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${UPDATE_MBEDTLS_INCLUDE_DIR})
# common holds the RAII owner of its contexts (common/mbedtls_context.h).
target_link_libraries(update_common PUBLIC update_mbedcrypto)
