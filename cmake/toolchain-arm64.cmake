# Cross build for arm64 Debian systems with Debian's cross compilers
# (crossbuild-essential-arm64). Programs built for the target run on the
# build machine through qemu-aarch64 with the cross sysroot, so ctest and
# gtest_discover_tests can run them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(XAP_TARGET_TRIPLE aarch64-linux-gnu)
set(XAP_TARGET_SYSROOT /usr/aarch64-linux-gnu)
set(XAP_DEBIAN_ARCH arm64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch name of the target (lib/aarch64-linux-gnu).
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Headers, libraries and packages come from the target's tree only; build
# tools from the build machine.
set(CMAKE_FIND_ROOT_PATH ${XAP_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the target's .pc files only (Debian's multiarch
# directory), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${XAP_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${XAP_TARGET_SYSROOT})
