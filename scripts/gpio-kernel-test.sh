#!/usr/bin/env bash
# The GPIO keying path against a real kernel. Boots Debian 12's own kernel
# (the build pinned in tests/radio/kernel/kernel.pin) under qemu-system-x86_64
# without KVM, with an initramfs of busybox, the kernel's configfs module, the
# GPIO simulator built here out of tree, and the GPIO tests
# (radio_gpio_kernel_test). The machine's init makes a simulated chip, runs
# the tests on its /dev/gpiochipN and powers off; this script fails when the
# console does not show them passing.
#
# The kernel image and source come from Debian's archive as packages
# (apt-get download, unpacked here, never installed); the headers package is
# installed by scripts/install-deps.sh. Downloads and the module are kept
# under build/gpio-kernel/ and reused while the pin stays.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
kdir=$root/tests/radio/kernel
# shellcheck source=../tests/radio/kernel/kernel.pin
. "$kdir/kernel.pin"
flavour=amd64
release=$KERNEL_ABI-$flavour
work=$root/build/gpio-kernel
mkdir -p "$work/deb"
started=$(date +%s.%N)
since() { echo "$(date +%s.%N) - $1" | bc; }

headers=/usr/src/linux-headers-$release
[ -d "$headers" ] || { echo "missing $headers: run scripts/install-deps.sh" >&2; exit 1; }

# The kernel image and the three source files of the simulator.
image_deb=linux-image-${release}_${KERNEL_VERSION}_$flavour.deb
source_deb=linux-source-6.1_${KERNEL_VERSION}_all.deb
(cd "$work/deb"
 for want in "linux-image-$release=$KERNEL_VERSION:$image_deb" \
             "linux-source-6.1=$KERNEL_VERSION:$source_deb"; do
   [ -f "${want#*:}" ] || apt-get download "${want%%:*}"
 done)
kernel=$work/kernel-$KERNEL_VERSION
if [ ! -f "$kernel/configfs.ko" ]; then
  rm -rf "$kernel" "$work/image"
  mkdir -p "$kernel/src" "$work/image"
  dpkg-deb -x "$work/deb/$image_deb" "$work/image"
  cp "$work/image/boot/vmlinuz-$release" "$kernel/vmlinuz"
  dpkg-deb --fsys-tarfile "$work/deb/$source_deb" |
    tar -xO ./usr/src/linux-source-6.1.tar.xz |
    tar -xJ -C "$kernel/src" --strip-components=1 linux-source-6.1/drivers/gpio/gpio-sim.c \
        linux-source-6.1/drivers/gpio/gpiolib.h linux-source-6.1/kernel/irq/irq_sim.c
  cp "$work/image/lib/modules/$release/kernel/fs/configfs/configfs.ko" "$kernel/"
  rm -rf "$work/image"
fi
fetched=$(since "$started")

# gpio-sim.ko: the simulator with the interrupt simulator compiled in.
module=$work/module-$KERNEL_VERSION
mark=$(date +%s.%N)
rm -rf "$module"
mkdir -p "$module"
cp "$kdir/Kbuild" "$kernel/src/drivers/gpio/gpiolib.h" "$module/"
cp "$kernel/src/drivers/gpio/gpio-sim.c" "$module/gpio-sim-main.c"
sed -f "$kdir/irq_sim.sed" "$kernel/src/kernel/irq/irq_sim.c" > "$module/irq_sim.c"
if grep -q irq_to_desc "$module/irq_sim.c"; then
  echo "irq_sim.sed no longer applies to this kernel's irq_sim.c" >&2
  exit 1
fi
make -s -C "$headers" M="$module" modules
built=$(since "$mark")

# The tests, with the shared libraries they load.
mark=$(date +%s.%N)
cmake -S . -B "$work/cmake" -DPTT_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build "$work/cmake" -j"$(nproc)" --target radio_gpio_kernel_test > /dev/null
test_bin=$work/cmake/tests/radio/radio_gpio_kernel_test
tests_built=$(since "$mark")

# The initramfs.
rootfs=$work/rootfs
rm -rf "$rootfs"
mkdir -p "$rootfs"/{bin,dev,proc,sys,tmp,lib/modules}
cp /bin/busybox "$rootfs/bin/busybox"
cp "$kdir/init" "$rootfs/init"
cp "$kernel/configfs.ko" "$module/gpio-sim.ko" "$rootfs/lib/modules/"
strip -o "$rootfs/radio_gpio_kernel_test" "$test_bin"
for lib in $(ldd "$test_bin" | grep -o '/[^ ]*'); do
  mkdir -p "$rootfs$(dirname "$lib")"
  cp -L "$lib" "$rootfs$lib"
done
(cd "$rootfs" && find . | cpio -o -H newc --quiet | gzip -1) > "$work/initramfs.gz"

# The machine: the console on the serial line, no reboot, power-off ends it.
console=$work/console.log
mark=$(date +%s.%N)
timeout 600 qemu-system-x86_64 -machine q35 -accel tcg -cpu max -smp 1 -m 512 -nographic \
  -no-reboot -kernel "$kernel/vmlinuz" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 quiet panic=-1" < /dev/null | tr -d '\r' | tee "$console"
booted=$(since "$mark")

echo "gpio-kernel-test: kernel $release ($KERNEL_VERSION): download and unpack ${fetched} s," \
     "module ${built} s, tests ${tests_built} s, boot to power-off ${booted} s," \
     "total $(since "$started") s"
if grep -q '^GPIO-KERNEL-TEST status 0' "$console" && grep -q '^\[  PASSED  \]' "$console"; then
  echo "gpio-kernel-test: passed"
else
  echo "gpio-kernel-test: FAILED (console in $console)" >&2
  exit 1
fi
