# Cross build for 64-bit Arm boards on a Debian machine of another
# architecture, with Debian's multiarch packages and no sysroot:
#   dpkg --add-architecture arm64
#   apt-get install crossbuild-essential-arm64 qemu-user-static \
#     libpipewire-0.3-dev:arm64 libspa-0.2-dev:arm64 libyuv-dev:arm64 libgtest-dev:arm64
# (scripts/install-deps cross does both). The arm64 headers and libraries sit
# beside the native ones in /usr/include and /usr/lib/aarch64-linux-gnu, so
# the ordinary search finds them once the library architecture is set.
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Debian's wrapper reads only the arm64 .pc files.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# CTest runs the arm64 test binaries under user-mode QEMU; the dynamic
# loader and libraries are the multiarch ones, so no -L is needed, and no
# binfmt registration either.
find_program(TOVREND_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(TOVREND_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVREND_QEMU_AARCH64})
endif()
