#!/usr/bin/env bash
# Builds and runs every test: the unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded ones under ThreadSanitizer, the
# fuzz targets for a bounded time, then the whole suite in the normal build
# (the end-to-end voice scenarios last), whose CTest summaries close the
# output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

root="$PWD"
jobs="$(nproc)"
deps="$root/build/_deps"
configure() {
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja -DSILK_CACHE_DIR="$deps" "$@" > "$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}
build() {
  cmake --build "$1" -j "$jobs" -- --quiet
}
mkdir -p build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure build/asan -DPTT_SANITIZE=address,undefined -DPTT_BUILD_SHELL=OFF
build build/asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs"

echo "== ThreadSanitizer"
configure build/tsan -DPTT_SANITIZE=thread -DPTT_BUILD_SHELL=OFF
build build/tsan
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build/tsan -L threaded --output-on-failure -j "$jobs"

if command -v clang++ >/dev/null 2>&1; then
  echo "== Fuzzing (${PTT_FUZZ_SECONDS:-60} s a target)"
  CC=clang CXX=clang++ configure build/fuzz -DPTT_FUZZ=ON -DPTT_BUILD_SHELL=OFF \
    -DPTT_FUZZ_SECONDS="${PTT_FUZZ_SECONDS:-60}"
  build build/fuzz
  ctest --test-dir build/fuzz -L fuzz --output-on-failure -j "$jobs"
fi

echo "== Full suite"
configure build/release
build build/release
# The end-to-end voice scenarios judge speech as it is heard, in real time:
# they run once the rest is done, beside each other only (each holds two
# processors), not beside the rest of the suite (the browser engine among it).
status=0
ctest --test-dir build/release --output-on-failure -j "$jobs" -LE e2e || status=$?
ctest --test-dir build/release --output-on-failure -j "$jobs" -L e2e || status=$?
exit "$status"
