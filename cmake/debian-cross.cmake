# Shared part of the cross builds with Debian's cross compilers and the
# foreign-architecture packages of a multiarch host (cmake/toolchain-*.cmake
# set UPDATE_CROSS_TRIPLET, UPDATE_CROSS_QEMU and UPDATE_CROSS_LOADER first).

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${UPDATE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATE_CROSS_TRIPLET}-g++)
set(CMAKE_AR ${UPDATE_CROSS_TRIPLET}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${UPDATE_CROSS_TRIPLET}-ranlib CACHE FILEPATH "Archive indexer")
set(CMAKE_STRIP ${UPDATE_CROSS_TRIPLET}-strip CACHE FILEPATH "Strip")

# Debian's multiarch layout: the foreign libraries live in
# /usr/lib/TRIPLET next to the host's, their headers' arch parts in
# /usr/include/TRIPLET. The cross compiler searches both on its own; CMake's
# find_library and find_package (GTest's CMake package) look there through
# the library architecture.
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Keeps the host's x86-64 libraries out of every search.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)

# pkg-config (Mini-XML, libcurl) reads the foreign .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UPDATE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under user-mode QEMU. On a multiarch host the foreign C
# library (libc6:ARCH, which the -dev:ARCH packages bring) provides the
# loader and QEMU needs no prefix; that library is newer than the cross tool
# chain's copy in /usr/TRIPLET, and a program must never load the loader of
# one and the libc.so.6 of the other (threads crash). Without libc6:ARCH, -L
# gives QEMU the tool chain's copy.
find_program(UPDATE_QEMU_USER ${UPDATE_CROSS_QEMU})
if(UPDATE_QEMU_USER)
  if(EXISTS ${UPDATE_CROSS_LOADER})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_QEMU_USER})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_QEMU_USER} -L /usr/${UPDATE_CROSS_TRIPLET})
  endif()
endif()

# GCC notes each use of a type whose argument passing changed in GCC 7.1 (on
# 32-bit ARM) or 9.1 (AArch64); the whole program is built by one compiler,
# so the notes carry nothing.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
