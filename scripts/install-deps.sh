#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, test and run libQuellmarStream.
# Idempotent and non-interactive.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries
  qtbase5-dev qtbase5-dev-tools libqt5opengl5-dev libqt5svg5-dev
  libboost-dev libboost-system-dev libboost-thread-dev
  libeigen3-dev libfmt-dev libopencv-dev rapidjson-dev zlib1g-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev
  libopenigtlink-dev openigtlink-examples
  libegl-dev libgl-dev libegl-mesa0 libgl1-mesa-dri libgles-dev mesa-common-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # fuzzing (the fuzz preset): Debian's clang with libFuzzer, its sanitizer runtimes and OpenMP
  clang-14 libfuzzer-14-dev libclang-rt-14-dev libomp-14-dev
  # independent peers used by the tests
  python3 python3-websockets socat ffmpeg
  # X server for the test that starts the demo host's main window
  xvfb xauth
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
