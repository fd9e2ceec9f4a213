# Cross build for arm64 Debian boards with Debian's cross compiler and the
# multiarch (aarch64-linux-gnu) libraries; the tests run under qemu-user.
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# pkg-config must see only the arm64 .pc files (libsystemd, alsa).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# The emulator takes the multiarch loader and libraries under /. A QEMU_LD_PREFIX
# (or -L) naming the cross tree instead mixes two C libraries in one process,
# and the receive-thread tests then spin.
set(CMAKE_CROSSCOMPILING_EMULATOR env -u QEMU_LD_PREFIX /usr/bin/qemu-aarch64)
