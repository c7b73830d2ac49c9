# Cross build for armhf Debian systems with Debian's cross compilers
# (crossbuild-essential-armhf). Programs built for the target run on the
# build machine through qemu-arm with the cross sysroot, so ctest and
# gtest_discover_tests can run them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(XAP_TARGET_TRIPLE arm-linux-gnueabihf)
set(XAP_TARGET_SYSROOT /usr/arm-linux-gnueabihf)
set(XAP_DEBIAN_ARCH armhf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Debian's multiarch name of the target (lib/arm-linux-gnueabihf).
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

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

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${XAP_TARGET_SYSROOT})
