#!/usr/bin/env bash
# The GPIO keying path against a real kernel. Boots Debian 12's own kernel
# (the build pinned in tests/radio/kernel/kernel.pin) under QEMU without KVM,
# with an initramfs of busybox, the kernel's configfs module, the GPIO
# simulator built here out of tree, and the GPIO tests
# (radio_gpio_kernel_test). The machine's init makes a simulated chip, runs
# the tests on its /dev/gpiochipN and powers off; this script fails when the
# console does not show them passing, none skipped (a test that skipped
# because the emulated machine was too slow runs again, at most twice).
#   scripts/gpio-kernel-test.sh [amd64|arm64]...     (amd64 when none is named)
#
# The kernel image and source come from Debian's archive as packages
# (apt-get download, unpacked here, never installed). The amd64 headers are
# installed by scripts/install-deps.sh --tests; the arm64 headers are unpacked here
# and use the installed kbuild tools of the same version, with the cross
# compiler. Downloads are kept under build/gpio-kernel/ and reused while the
# pin stays.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kdir=$root/tests/radio/kernel
# shellcheck source=../tests/radio/kernel/kernel.pin
. "$kdir/kernel.pin"
work=$root/build/gpio-kernel
deb=$work/deb
mkdir -p "$deb"
since() { echo "$(date +%s.%N) - $1" | bc; }

# The package file (matching the pattern $1) that `apt-get download $2`
# leaves, downloaded once.
fetch() {
  local file
  file=$(cd "$deb" && ls $1 2>/dev/null | head -n1 || true)
  if [ -z "$file" ]; then
    (cd "$deb" && apt-get download "$2" > /dev/null)
    file=$(cd "$deb" && ls $1 | head -n1)
  fi
  echo "$deb/$file"
}

# The three source files of the simulator, shared by every architecture.
source_files() {
  local src=$work/source-$KERNEL_VERSION
  if [ ! -f "$src/kernel/irq/irq_sim.c" ]; then
    local pkg
    pkg=$(fetch "linux-source-6.1_${KERNEL_VERSION}_all.deb" "linux-source-6.1=$KERNEL_VERSION")
    rm -rf "$src"
    mkdir -p "$src"
    dpkg-deb --fsys-tarfile "$pkg" | tar -xO ./usr/src/linux-source-6.1.tar.xz |
      tar -xJ -C "$src" --strip-components=1 linux-source-6.1/drivers/gpio/gpio-sim.c \
          linux-source-6.1/drivers/gpio/gpiolib.h linux-source-6.1/kernel/irq/irq_sim.c
  fi
  echo "$src"
}

# Copies the shared libraries `bin` loads, and its loader, from the
# architecture's library directories into the root file system.
copy_libraries() {
  local bin=$1 rootfs=$2 multiarch=$3 interp name dir found
  interp=$(readelf -l "$bin" | sed -n 's/.*program interpreter: \(.*\)]$/\1/p')
  mkdir -p "$rootfs$(dirname "$interp")" "$rootfs/lib/$multiarch"
  cp -L "$interp" "$rootfs$interp"
  local queue=("$bin") seen=" "
  while [ ${#queue[@]} -gt 0 ]; do
    local next=${queue[0]}
    queue=("${queue[@]:1}")
    for name in $(readelf -d "$next" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
      case $seen in *" $name "*) continue ;; esac
      seen="$seen$name "
      found=
      for dir in "/lib/$multiarch" "/usr/lib/$multiarch"; do
        [ -e "$dir/$name" ] && found=$dir/$name && break
      done
      [ -n "$found" ] || { echo "library $name of $bin not found" >&2; exit 1; }
      cp -L "$found" "$rootfs/lib/$multiarch/$name"
      queue+=("$found")
    done
  done
}

# Whether the console shows the tests passing: status 0, and the last run
# (a test that skipped runs again) passed with none skipped.
console_passed() {
  local last
  last=$(awk '/^GPIO-KERNEL-TEST run / { text = "" } { text = text $0 "\n" } END { printf "%s", text }' "$1")
  grep -q '^GPIO-KERNEL-TEST status 0 ' "$1" && grep -q '^\[  PASSED  \]' <<<"$last" &&
    ! grep -q '^\[  SKIPPED \]' <<<"$last"
}

run_arch() {
  local arch=$1 started mark fetched built tests_built booted
  local release=$KERNEL_ABI-$arch make_args=() cmake_args=() multiarch strip_tool busybox
  local qemu
  started=$(date +%s.%N)
  case $arch in
    amd64)
      multiarch=x86_64-linux-gnu strip_tool=strip busybox=/bin/busybox
      qemu=(qemu-system-x86_64 -machine q35 -cpu max -append "console=ttyS0 quiet panic=-1") ;;
    arm64)
      multiarch=aarch64-linux-gnu strip_tool=aarch64-linux-gnu-strip
      make_args=(ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu-)
      cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/arm64.cmake")
      qemu=(qemu-system-aarch64 -machine virt -cpu cortex-a57
            -append "console=ttyAMA0 quiet panic=-1") ;;
    *) echo "unknown architecture $arch (amd64 or arm64)" >&2; exit 1 ;;
  esac
  local out=$work/$arch
  mkdir -p "$out"

  # The kernel image, configfs.ko and the headers to build against.
  local image headers=/usr/src/linux-headers-$release
  image=$(fetch "linux-image-${release}_${KERNEL_VERSION}_$arch.deb" "linux-image-$release:$arch=$KERNEL_VERSION")
  if [ ! -f "$out/configfs.ko" ]; then
    rm -rf "$out/image"
    dpkg-deb -x "$image" "$out/image"
    cp "$out/image/boot/vmlinuz-$release" "$out/vmlinuz"
    cp "$out/image/lib/modules/$release/kernel/fs/configfs/configfs.ko" "$out/"
    rm -rf "$out/image"
  fi
  if [ "$arch" = arm64 ]; then
    # The kbuild tools are host programs: the installed ones of this version.
    headers=$out/headers/usr/src/linux-headers-$release
    if [ ! -d "$headers" ]; then
      dpkg-deb -x "$(fetch "linux-headers-${release}_${KERNEL_VERSION}_$arch.deb" \
                           "linux-headers-$release:$arch=$KERNEL_VERSION")" "$out/headers"
      ln -sfn /usr/lib/linux-kbuild-6.1/scripts "$headers/scripts"
      ln -sfn /usr/lib/linux-kbuild-6.1/tools "$headers/tools"
    fi
    busybox=$out/busybox/bin/busybox
    [ -f "$busybox" ] || dpkg-deb -x "$(fetch "busybox-static_*_arm64.deb" busybox-static:arm64)" "$out/busybox"
  fi
  [ -d "$headers" ] || { echo "missing $headers: run scripts/install-deps.sh --tests" >&2; exit 1; }
  local src
  src=$(source_files)
  fetched=$(since "$started")

  # gpio-sim.ko: the simulator with the interrupt simulator compiled in.
  local module=$out/module
  mark=$(date +%s.%N)
  rm -rf "$module"
  mkdir -p "$module"
  cp "$kdir/Kbuild" "$src/drivers/gpio/gpiolib.h" "$module/"
  cp "$src/drivers/gpio/gpio-sim.c" "$module/gpio-sim-main.c"
  sed -f "$kdir/irq_sim.sed" "$src/kernel/irq/irq_sim.c" > "$module/irq_sim.c"
  if grep -q irq_to_desc "$module/irq_sim.c"; then
    echo "irq_sim.sed no longer applies to this kernel's irq_sim.c" >&2
    exit 1
  fi
  make -s -C "$headers" "${make_args[@]}" M="$module" modules
  built=$(since "$mark")

  # The tests.
  mark=$(date +%s.%N)
  cmake -S . -B "$out/cmake" "${cmake_args[@]}" -DPTT_BUILD_BENCH=OFF \
        -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$out/cmake" -j"$(nproc)" --target radio_gpio_kernel_test > /dev/null
  local test_bin=$out/cmake/tests/radio/radio_gpio_kernel_test
  tests_built=$(since "$mark")

  # The initramfs.
  local rootfs=$out/rootfs
  rm -rf "$rootfs"
  mkdir -p "$rootfs"/{bin,dev,proc,sys,tmp,lib/modules}
  cp "$busybox" "$rootfs/bin/busybox"
  cp "$kdir/init" "$rootfs/init"
  cp "$out/configfs.ko" "$module/gpio-sim.ko" "$rootfs/lib/modules/"
  "$strip_tool" -o "$rootfs/radio_gpio_kernel_test" "$test_bin"
  copy_libraries "$test_bin" "$rootfs" "$multiarch"
  (cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) > "$out/initramfs.gz"

  # The machine: the console on the serial line, no reboot, power-off ends it.
  local console=$out/console.log
  mark=$(date +%s.%N)
  timeout 900 "${qemu[@]}" -accel tcg -smp 1 -m 512 -nographic -no-reboot -nic none \
    -kernel "$out/vmlinuz" -initrd "$out/initramfs.gz" < /dev/null | tr -d '\r' | tee "$console"
  booted=$(since "$mark")

  echo "gpio-kernel-test: kernel $release ($KERNEL_VERSION): download and unpack ${fetched} s," \
       "module ${built} s, tests ${tests_built} s, boot to power-off ${booted} s," \
       "total $(since "$started") s"
  if console_passed "$console"; then
    echo "gpio-kernel-test: $arch passed$(grep -o ' after [0-9]* runs' "$console")"
  else
    echo "gpio-kernel-test: $arch FAILED (console in $console)" >&2
    exit 1
  fi
}

[ $# -gt 0 ] || set -- amd64
for arch in "$@"; do
  run_arch "$arch"
done
