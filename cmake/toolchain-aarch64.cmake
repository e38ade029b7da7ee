# Cross build for a 64-bit ARM SoC (AArch64) with Debian's cross compiler and
# the arm64 packages of a multiarch host:
#
#   dpkg --add-architecture arm64
#   apt-get install g++-aarch64-linux-gnu qemu-user libstdc++6:arm64 \
#       libcurl4-openssl-dev:arm64 libmxml-dev:arm64 libmbedtls-dev:arm64 \
#       libgtest-dev:arm64 libgmock-dev:arm64
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
#
# scripts/test-cross aarch64 does all of this and runs the unit tests under
# qemu-aarch64.

set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(UPDATE_CROSS_TRIPLET aarch64-linux-gnu)
set(UPDATE_CROSS_QEMU qemu-aarch64)
set(UPDATE_CROSS_LOADER /lib/ld-linux-aarch64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
