#!/usr/bin/env bash
# Builds the client and runs it against the local stand-in service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

root="$PWD"
mkdir -p build
cmake -S "$root" -B build/release -G Ninja -DSILK_CACHE_DIR="$root/build/_deps" > build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
cmake --build build/release -j "$(nproc)" -- --quiet

echo "run: the client is built; the desktop program and the local stand-in service are not there yet."
echo "run: would start the stand-in service on 127.0.0.x and then build/release/src/shell/ptt_client."
