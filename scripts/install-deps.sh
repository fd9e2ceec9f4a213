#!/usr/bin/env bash
# Installs the Debian packages that building the client, the relay and the
# virtual sound card and running the demonstration need (scripts/demo.sh);
# with --build only what building them needs; with --tests also everything the
# test command uses (scripts/test.sh): the tests and benchmarks, the browser,
# the fuzzers, the cross builds, the package check and the GPIO test on a real
# kernel.
#   scripts/install-deps.sh [--build|--tests]
set -euo pipefail
case "${1:-}" in
  "") what=demo ;;
  --build) what=build ;;
  --tests) what=tests ;;
  *) echo "usage: $0 [--build|--tests]" >&2; exit 2 ;;
esac

# The libraries the client and the relay link: installed for this machine and,
# with --tests, for each cross architecture. A library a program comes to link
# is added here (and its CMake check in that program's CMakeLists.txt).
libraries=(libasound2-dev libsystemd-dev libsodium-dev libmicrohttpd-dev libopus-dev libopusenc-dev libnats-dev)
# Building the two programs and the vsound plugin.
# The relay's web members (WebSocket framing, the handshake's SHA-1): this machine
# only, as libwslay-dev cannot be installed beside another architecture's; the
# cross builds make a relay without them.
packages=(g++ make cmake pkg-config "${libraries[@]}" libwslay-dev nettle-dev)
# The demonstration: the spoken sentence and its report (scripts/demo.py).
[ "$what" = build ] || packages+=(python3 python3-numpy espeak-ng sox)

# What only the test command uses; none of it is on the demonstration's path.
test_packages=()
cross_arches=()
# The demonstration's packages come without the ones they only recommend (a
# third fewer packages, and its first run is mostly installing); the test
# command's machine keeps Debian's default of installing them.
recommends=(--no-install-recommends)
if [ "$what" = tests ]; then
  recommends=()
  # The tests, the benchmarks and their instruction counts.
  test_packages+=(libgtest-dev libbenchmark-dev valgrind)
  # The status page's test in a real browser (tests/relay/relay_browser_test.cpp).
  test_packages+=(chromium)
  # The relay's recordings decoded (tests/relay/relay_record_process_test.cpp).
  test_packages+=(opus-tools)
  # Relays on a NATS cluster (tests/relay/relay_cluster_process_test.cpp).
  test_packages+=(nats-server)
  # bench/conceal_compare: spandsp's packet loss concealment, measured against the client's own.
  test_packages+=(libspandsp-dev)
  # libFuzzer (scripts/fuzz.sh): clang and its runtime libraries, which hold libFuzzer.
  test_packages+=(clang libclang-rt-14-dev)
  # The Debian package (scripts/package-check.sh): built, linted, installed, run, purged.
  test_packages+=(build-essential dpkg-dev file adduser lintian man-db systemd)
  # Cross builds for the boards (scripts/cross-test.sh): compilers, the emulator
  # and the arm64 and armhf libraries from Debian's multiarch archive.
  cross_arches=(arm64 armhf)
  test_packages+=(qemu-user)
  for a in "${cross_arches[@]}"; do
    test_packages+=("crossbuild-essential-$a" "${libraries[@]/%/:$a}" "libgtest-dev:$a" "libstdc++6:$a")
  done
  # The GPIO test on a real kernel (scripts/gpio-kernel-test.sh): the emulators,
  # the initramfs's tools and the headers of the pinned Debian kernel (the arm64
  # build unpacks its own headers and uses these headers' kbuild tools).
  . "$(dirname "$0")/../tests/radio/kernel/kernel.pin"
  test_packages+=(qemu-system-x86 qemu-system-arm busybox-static cpio kmod bc xz-utils
                  "linux-headers-$KERNEL_ABI-amd64")
fi

missing=()
for p in "${packages[@]}" "${test_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
for a in "${cross_arches[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$a" || $sudo dpkg --add-architecture "$a"
done
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${recommends[@]}" "${missing[@]}"
