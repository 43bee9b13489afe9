#!/usr/bin/env bash
# Installs whatever the build, the tests and the local service need and is
# still missing. Safe to run again: it installs nothing that is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang
  libclang-rt-14-dev
  qtbase5-dev qtwebengine5-dev libqt5webchannel5-dev qtmultimedia5-dev
  libqt5multimedia5-plugins
  libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev
  libavcodec-dev libavutil-dev libswresample-dev
  libspdlog-dev libfmt-dev rapidjson-dev
  libtgowt-dev libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth pulseaudio pulseaudio-utils imagemagick xdotool curl
  espeak-ng
  mpg123 lame stress-ng
  python3 python3-protobuf openssl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: all dependencies present"
fi
