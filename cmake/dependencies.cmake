# Third-party libraries of update_core; included by the top-level CMakeLists
# once the target exists.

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
find_package(CURL REQUIRED)
set(UPDATE_CURL_EXTRA_LIBS "" CACHE STRING "Libraries a static libcurl depends on")
option(UPDATE_CURL_RUNTIME_LOAD "Load libcurl when the first download starts" ON)
set(UPDATE_CURL_SONAME "libcurl.so.4" CACHE STRING "Soname of the libcurl loaded at run time")
if(UPDATE_CURL_RUNTIME_LOAD)
  get_target_property(UPDATE_CURL_INCLUDES CURL::libcurl INTERFACE_INCLUDE_DIRECTORIES)
  if(UPDATE_CURL_INCLUDES)
    target_include_directories(update_core PUBLIC ${UPDATE_CURL_INCLUDES})
  endif()
  target_compile_definitions(update_core PRIVATE UPDATE_CURL_RUNTIME_LOAD
                             UPDATE_CURL_SONAME="${UPDATE_CURL_SONAME}")
  target_link_libraries(update_core PUBLIC ${CMAKE_DL_LIBS})
else()
  target_link_libraries(update_core PUBLIC CURL::libcurl ${UPDATE_CURL_EXTRA_LIBS})
endif()
