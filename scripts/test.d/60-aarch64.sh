#!/usr/bin/env bash
# The library and its own tests built for 64-bit ARM Linux and run under
# qemu's user-mode emulation, on any machine.
#
#   scripts/test.d/60-aarch64.sh REPO_ROOT
#
# 1. Builds GoogleTest for aarch64 from the sources that Debian's
#    libgtest-dev ships (/usr/src/googletest), into build/aarch64/gtest.
# 2. Cross-builds the library, its unit, kernel, band, protection-page,
#    enhanced-mode, loading and calibration tests, the fuzz corpus replays
#    and the example host (cmake/toolchain-aarch64-linux-gnu.cmake).
# 3. Runs them through qemu-aarch64-static with ctest, once with the best
#    kernel set the emulated CPU runs and once with the plain reference set.
# 4. Installs the library into a scratch prefix and builds C consumers
#    against it, through find_package(zelvo) (shared and static targets)
#    and through zelvo.pc, and runs them under qemu.
#
# Prints one summary line per run; exits non-zero on any failure.
set -uo pipefail
root="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
build="$root/build/aarch64"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
log="$build/60-aarch64.log"
mkdir -p "$build"
: >"$log"

fail() {
  echo "--- last lines of $log"
  tail -n 40 "$log"
  echo "aarch64: FAILED: $*"
  exit 1
}

for tool in aarch64-linux-gnu-g++ aarch64-linux-gnu-gcc aarch64-linux-gnu-readelf qemu-aarch64-static; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (run scripts/setup.sh)"
done
[ -f /usr/src/googletest/CMakeLists.txt ] || fail "/usr/src/googletest missing (Debian: libgtest-dev)"
toolchain="$root/cmake/toolchain-aarch64-linux-gnu.cmake"

if [ ! -f "$build/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "== GoogleTest for aarch64" >>"$log"
  { cmake -S /usr/src/googletest -B "$build/gtest-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$build/gtest" &&
    cmake --build "$build/gtest-build" -j "$jobs" &&
    cmake --install "$build/gtest-build"; } >>"$log" 2>&1 || fail "GoogleTest cross build"
fi

echo "== zelvo for aarch64" >>"$log"
cmake -S "$root" -B "$build/zelvo" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVO_BUILD_TESTS=ON -DZELVO_BUILD_TOOLS=OFF -DZELVO_BUILD_GST=OFF -DZELVO_BUILD_PYTHON=OFF \
  -DZELVO_BUILD_BENCH=OFF -DZELVO_BUILD_EXAMPLES=ON \
  -DGTest_DIR="$build/gtest/lib/cmake/GTest" >>"$log" 2>&1 || fail "cross configure"
cmake --build "$build/zelvo" -j "$jobs" >>"$log" 2>&1 || fail "cross build"
aarch64-linux-gnu-readelf -h "$build/zelvo/src/libzelvo.so" 2>>"$log" | grep -q "AArch64" ||
  fail "libzelvo.so is not an aarch64 library"

run() {  # label, then the environment for ctest
  local label="$1"; shift
  local out="$build/ctest-$label.log"
  if env "$@" ctest --test-dir "$build/zelvo" -j "$jobs" --timeout 900 >"$out" 2>&1; then
    echo "aarch64 ($label kernels): $(grep -E 'tests passed' "$out")"
  else
    grep -E "Failed|\*\*\*|Timeout" "$out" | head -n 40
    fail "tests with $label kernels (see $out)"
  fi
}
run best ZELVO_CPU_MASK=
run plain ZELVO_CPU_MASK=plain

echo "== install and consumers" >>"$log"
prefix="$build/prefix"
rm -rf "$prefix" "$build/consumer"
cmake --install "$build/zelvo" --prefix "$prefix" >>"$log" 2>&1 || fail "install"
cmake -S "$root/tests/consumer" -B "$build/consumer" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -Dzelvo_DIR="$(dirname "$(find "$prefix" -name zelvoConfig.cmake | head -n 1)")" >>"$log" 2>&1 || fail "find_package(zelvo) for aarch64"
cmake --build "$build/consumer" >>"$log" 2>&1 || fail "consumer build"
libdir="$(dirname "$(find "$prefix" -name 'libzelvo.so' | head -n 1)")"
qemu=(qemu-aarch64-static -L /usr/aarch64-linux-gnu -E "LD_LIBRARY_PATH=$libdir")
(cd "$build" && "${qemu[@]}" "$build/consumer/consumer_shared") >>"$log" 2>&1 || fail "shared consumer run"
(cd "$build" && "${qemu[@]}" "$build/consumer/consumer_static") >>"$log" 2>&1 || fail "static consumer run"
pc() { PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config "$@"; }
# shellcheck disable=SC2046
aarch64-linux-gnu-gcc -o "$build/consumer_pc" "$root/tests/consumer/consumer.c" $(pc --cflags --libs zelvo) \
  >>"$log" 2>&1 || fail "pkg-config build"
(cd "$build" && "${qemu[@]}" "$build/consumer_pc") >>"$log" 2>&1 || fail "pkg-config consumer run"
echo "aarch64: installed library found by find_package and pkg-config; consumers run"
