#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demonstration need;
# with --tests also what only the tests use (a browser for the status page's test).
set -euo pipefail
packages=(build-essential cmake pkg-config libasound2-dev libsystemd-dev libsodium-dev libgtest-dev
          libmicrohttpd-dev
          libbenchmark-dev python3 python3-numpy espeak-ng sox valgrind
          dpkg-dev file adduser lintian man-db systemd)
# The status page's test in a real browser (tests/relay/relay_browser_test.cpp).
if [ "${1:-}" = "--tests" ]; then packages+=(chromium); fi
# bench/conceal_compare: spandsp's packet loss concealment, measured against the client's own.
packages+=(libspandsp-dev)
# libFuzzer (scripts/fuzz.sh): clang and its runtime libraries, which hold libFuzzer.
packages+=(clang libclang-rt-14-dev)
# Cross builds for the boards (scripts/cross-test.sh): compilers, the emulator
# and the arm64 and armhf libraries from Debian's multiarch archive.
cross_arches=(arm64 armhf)
packages+=(qemu-user)
for a in "${cross_arches[@]}"; do
  packages+=("crossbuild-essential-$a" "libasound2-dev:$a" "libsystemd-dev:$a" "libmicrohttpd-dev:$a" "libsodium-dev:$a"
             "libgtest-dev:$a" "libstdc++6:$a")
done
# The Opus format (init.ini line 4, code 28): libopus, also for the boards.
packages+=(libopus-dev)
for a in "${cross_arches[@]}"; do packages+=("libopus-dev:$a"); done
# The GPIO test on a real kernel (scripts/gpio-kernel-test.sh): the emulators,
# the initramfs's tools and the headers of the pinned Debian kernel (the arm64
# build unpacks its own headers and uses these headers' kbuild tools).
. "$(dirname "$0")/../tests/radio/kernel/kernel.pin"
packages+=(qemu-system-x86 qemu-system-arm busybox-static cpio kmod bc xz-utils
          "linux-headers-$KERNEL_ABI-amd64")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
for a in "${cross_arches[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$a" || $sudo dpkg --add-architecture "$a"
done
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
