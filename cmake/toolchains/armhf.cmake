# Cross build for armhf Debian boards with Debian's cross compiler and the
# multiarch (arm-linux-gnueabihf) libraries; the tests run under qemu-user.
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes where passing a structure changed in GCC 7.1 (-Wpsabi); every
# object of the program comes from this one compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# pkg-config must see only the armhf .pc files (libsystemd, alsa).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# The emulator takes the multiarch loader and libraries under /. A QEMU_LD_PREFIX
# (or -L) naming the cross tree instead mixes two C libraries in one process,
# and the receive-thread tests then spin.
set(CMAKE_CROSSCOMPILING_EMULATOR env -u QEMU_LD_PREFIX /usr/bin/qemu-arm)
