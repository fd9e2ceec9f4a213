#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demonstration need.
set -euo pipefail
packages=(build-essential cmake pkg-config libasound2-dev libsystemd-dev libgtest-dev
          libbenchmark-dev python3 python3-numpy espeak-ng sox valgrind
          dpkg-dev file adduser lintian man-db systemd)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
