# Cross build for the robot's application processor (32-bit little-endian ARM, hard float).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr/lib/arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run under qemu-user as the robot runs them: dynamically linked, with the
# multiarch loader and libc of libc6:armhf (scripts/setup). Never point qemu at the cross
# toolchain's prefix (-L /usr/arm-linux-gnueabihf or QEMU_LD_PREFIX): its loader then meets the
# multiarch libc, another glibc build with a different loader layout, and the first thread
# created reads a null pointer.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
# GCC notes that it passes some arguments differently since 7.1; that matters only when code is
# linked with objects from an older compiler, and everything shipped is built by this one.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
# 64-bit file offsets on the 32-bit board: the tool writes partitions and long logs.
string(APPEND CMAKE_C_FLAGS_INIT " -D_FILE_OFFSET_BITS=64")
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64")
