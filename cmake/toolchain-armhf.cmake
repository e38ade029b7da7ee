# Cross build for the recorder's CPU (32-bit ARM, hard-float ABI) with
# Debian's cross compiler and the armhf packages of a multiarch host:
#
#   dpkg --add-architecture armhf
#   apt-get install g++-arm-linux-gnueabihf qemu-user libstdc++6:armhf \
#       libcurl4-openssl-dev:armhf libmxml-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# scripts/test-armhf does all of this and runs the unit tests under qemu-arm.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(UPDATE_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${UPDATE_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${UPDATE_ARMHF_TRIPLET}-g++)
set(CMAKE_AR ${UPDATE_ARMHF_TRIPLET}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${UPDATE_ARMHF_TRIPLET}-ranlib CACHE FILEPATH "Archive indexer")
set(CMAKE_STRIP ${UPDATE_ARMHF_TRIPLET}-strip CACHE FILEPATH "Strip")

# Debian's multiarch layout: the armhf libraries live in
# /usr/lib/arm-linux-gnueabihf next to the host's, their headers' arch parts
# in /usr/include/arm-linux-gnueabihf. The cross compiler searches both on
# its own; CMake's find_library and find_package (GTest's CMake package) look
# there through the library architecture.
set(CMAKE_LIBRARY_ARCHITECTURE ${UPDATE_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${UPDATE_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# Keeps the host's x86-64 libraries out of every search.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake /usr/include/x86_64-linux-gnu)

# pkg-config (Mini-XML, libcurl) reads the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${UPDATE_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under user-mode QEMU. On a multiarch host the armhf C
# library (libc6:armhf, which the -dev:armhf packages bring) provides the
# loader /lib/ld-linux-armhf.so.3 and QEMU needs no prefix; that library is
# newer than the cross tool chain's copy in /usr/arm-linux-gnueabihf, and a
# program must never load the loader of one and the libc.so.6 of the other
# (threads crash). Without libc6:armhf, -L gives QEMU the tool chain's copy.
find_program(UPDATE_QEMU_ARM qemu-arm)
if(UPDATE_QEMU_ARM)
  if(EXISTS /lib/ld-linux-armhf.so.3)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_QEMU_ARM})
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${UPDATE_QEMU_ARM} -L /usr/${UPDATE_ARMHF_TRIPLET})
  endif()
endif()

# GCC notes each use of a type whose argument passing changed in GCC 7.1; the
# whole program is built by one compiler, so the notes carry nothing.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
