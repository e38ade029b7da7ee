# Cross build for the recorder's CPU (32-bit ARM, hard-float ABI) with
# Debian's cross compiler and the armhf packages of a multiarch host:
#
#   dpkg --add-architecture armhf
#   apt-get install g++-arm-linux-gnueabihf qemu-user libstdc++6:armhf \
#       libcurl4-openssl-dev:armhf libmxml-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# scripts/test-armhf does all of this and runs the unit tests under qemu-arm.

set(CMAKE_SYSTEM_PROCESSOR arm)
set(UPDATE_CROSS_TRIPLET arm-linux-gnueabihf)
set(UPDATE_CROSS_QEMU qemu-arm)
set(UPDATE_CROSS_LOADER /lib/ld-linux-armhf.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
