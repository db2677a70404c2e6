#!/usr/bin/env bash
# Installs the Debian 12 packages that Voxmark builds, tests and runs with.
# Idempotent: when every package is already there it only checks and returns.
# Opt-in: "--fuzz" adds the clang toolchain with libFuzzer that fuzz/ needs (not the normal build).
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libqt6opengl6-dev qt6-base-dev-tools libxcb1-dev
  xvfb xauth xdotool
  libvtk9-dev
  pybind11-dev python3-dev python3-numpy python3-tifffile
  python3-pydicom python3-pil python3-scipy
  libmatio-dev libhdf5-dev libtiff-dev libgdcm-dev libgdcm-tools libpng-dev
  nlohmann-json3-dev
  libopencv-core-dev libopencv-imgproc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-dejavu-core
)
if [ "${1:-}" = "--fuzz" ]; then
  PACKAGES+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
