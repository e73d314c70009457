# Cross-build for 32-bit ARM Linux (Debian armhf) with Debian's cross compiler and the
# armhf -dev packages installed through multiarch; tests run under qemu-user.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(HALVANE_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${HALVANE_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HALVANE_ARMHF_TRIPLET}-g++)
# Multiarch: headers are shared in /usr/include, libraries and CMake/pkg-config files live
# in /usr/lib/arm-linux-gnueabihf; the cross toolchain's own files in /usr/arm-linux-gnueabihf.
set(CMAKE_LIBRARY_ARCHITECTURE ${HALVANE_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${HALVANE_ARMHF_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# So find_package(CycloneDDS) takes /usr/lib/arm-linux-gnueabihf/cmake/CycloneDDS, while its
# idlc_generate runs the build machine's idlc (cyclonedds-tools), found outside the root path.

# Never pick up an x86-64 library through a generic path.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# pkg-config (libturbojpeg) must read the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${HALVANE_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# GCC notes the ABI change of parameter passing in GCC 7 for every Asio handler; not ours to fix.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# ctest and gtest_discover_tests run target executables through qemu-user. No "-L
# /usr/arm-linux-gnueabihf": the armhf packages above bring the multiarch C library
# (/lib/ld-linux-armhf.so.3, /usr/lib/arm-linux-gnueabihf), and the loader under that
# prefix, of the cross toolchain's own (older) build, would load the multiarch libc through
# the host's ld.so.cache: a loader and libc of different builds crash at the first thread.
find_program(HALVANE_QEMU_ARM NAMES qemu-arm qemu-arm-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVANE_QEMU_ARM})
