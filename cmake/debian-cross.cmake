# Cross build for Linux on another processor with Debian's cross compiler
# (package g++-TRIPLET, TRIPLET as below); the tests run under user-mode
# QEMU (package qemu-user-static), which takes the loader and the libraries
# of a dynamically linked program from the cross root. The preset names
# the Debian architecture in HOARDIX_DEBIAN_ARCH.
#
#   Debian    compiler triplet        processor (uname -m)  emulator
set(hoardix_cross_targets
    arm64     aarch64-linux-gnu       aarch64               aarch64
    armhf     arm-linux-gnueabihf     armv7l                arm
    i386      i686-linux-gnu          i686                  i386
    riscv64   riscv64-linux-gnu       riscv64               riscv64
    s390x     s390x-linux-gnu         s390x                 s390x
    ppc64el   powerpc64le-linux-gnu   ppc64le               ppc64le)
# The checks of the compiler read this file again, in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HOARDIX_DEBIAN_ARCH)
list(FIND hoardix_cross_targets "${HOARDIX_DEBIAN_ARCH}" at)
if(NOT HOARDIX_DEBIAN_ARCH OR at EQUAL -1)
  message(FATAL_ERROR "HOARDIX_DEBIAN_ARCH [${HOARDIX_DEBIAN_ARCH}] is none "
                      "of the Debian architectures this file knows")
endif()
math(EXPR at_triplet "${at} + 1")
math(EXPR at_processor "${at} + 2")
math(EXPR at_emulator "${at} + 3")
list(GET hoardix_cross_targets ${at_triplet} triplet)
list(GET hoardix_cross_targets ${at_processor} processor)
list(GET hoardix_cross_targets ${at_emulator} emulator)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
find_program(HOARDIX_QEMU qemu-${emulator}-static)
if(HOARDIX_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HOARDIX_QEMU} -L ${CMAKE_FIND_ROOT_PATH})
endif()
