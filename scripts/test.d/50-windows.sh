#!/usr/bin/env bash
# The 32-bit Windows build, checked under Wine against the Linux build.
#
#   scripts/test.d/50-windows.sh REPO_ROOT
#
# 1. Cross-builds zelvo.dll and its import library in build/win32 with the
#    MinGW-w64 toolchain, and checks with objdump that the DLL exports
#    exactly the Zelvo_ functions of zelvo.h and imports only system DLLs.
# 2. Builds libzelvo.so in build/win32/linux and the host test against it:
#    the Linux run writes the golden files.
# 3. Runs the same host test, built for Windows, and the example host
#    (linked through the import library) under Wine, headless, in a private
#    prefix inside the build folder.
# 4. Compares the Windows outputs with the golden files byte for byte.
#
# Prints one summary line; exits non-zero on any failure.
set -uo pipefail
root="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
build="$root/build/win32"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
log="$build/50-windows.log"
mkdir -p "$build"
: >"$log"

fail() {
  echo "--- last lines of $log"
  tail -n 40 "$log"
  echo "windows: FAILED: $*"
  exit 1
}
step() { echo "== $*" >>"$log"; }

for tool in i686-w64-mingw32-gcc i686-w64-mingw32-objdump wine wineboot wineserver cc cmp; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (run scripts/setup.sh)"
done

# ---- 1. the DLL --------------------------------------------------------
step "cross build"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_TOOLS=OFF \
  -DZELVO_BUILD_BENCH=OFF -DZELVO_BUILD_EXAMPLES=ON >>"$log" 2>&1 || fail "cross configure"
cmake --build "$build" -j "$jobs" --target zelvo zelvo_static zelvo_example_host >>"$log" 2>&1 || fail "cross build"
dll="$build/src/zelvo.dll"
[ -f "$dll" ] && [ -f "$build/src/zelvo.lib" ] || fail "zelvo.dll or zelvo.lib missing"

step "exports and imports"
i686-w64-mingw32-objdump -p "$dll" >"$build/objdump.txt" 2>>"$log" || fail "objdump"
# The export table's name lines: "[ord] Name" after "[Ordinal/Name Pointer] Table".
exports="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$build/objdump.txt" |
  sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*\([^[:space:]]*\).*/\1/p' | sort)"
# Exactly the functions the public header declares, and nothing else.
expected_exports="$(grep -o 'ZELVO_CALL Zelvo_[A-Za-z_]*' "$root/include/zelvo.h" | sed 's/ZELVO_CALL //' | sort -u)"
if [ "$exports" != "$expected_exports" ]; then
  { echo "exports:"; echo "$exports"; echo "expected:"; echo "$expected_exports"; } >>"$log"
  fail "export list differs from the Zelvo_ functions of zelvo.h"
fi
imports="$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' "$build/objdump.txt" | tr -d '\r' | sort -u)"
{ echo "imports:"; echo "$imports"; } >>"$log"
[ -n "$imports" ] || fail "no import table found"
while read -r name; do
  case "$(printf '%s' "$name" | tr 'A-Z' 'a-z')" in
    kernel32.dll | msvcrt.dll | user32.dll | advapi32.dll | ntdll.dll | api-ms-win-*) ;;
    *) fail "zelvo.dll imports $name, which is not a system DLL" ;;
  esac
done <<<"$imports"

# ---- 2. Linux library and the golden files -----------------------------
step "linux build"
linux="$build/linux"
cmake -S "$root" -B "$linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVO_BUILD_TESTS=OFF \
  -DZELVO_BUILD_TOOLS=OFF -DZELVO_BUILD_BENCH=OFF -DZELVO_BUILD_EXAMPLES=OFF >>"$log" 2>&1 ||
  fail "linux configure"
cmake --build "$linux" -j "$jobs" --target zelvo >>"$log" 2>&1 || fail "linux build"
cflags=(-std=c11 -O2 -Wall -Wextra -Wpedantic -Werror -I"$root/include")
cc "${cflags[@]}" "$root/windows/host_test.c" -ldl -o "$build/host_test" >>"$log" 2>&1 ||
  fail "host test (linux) build"
i686-w64-mingw32-gcc "${cflags[@]}" "$root/windows/host_test.c" -o "$build/host_test.exe" >>"$log" 2>&1 ||
  fail "host test (windows) build"

rm -rf "$build/run-linux" "$build/run-windows"
mkdir -p "$build/run-linux/work" "$build/run-windows/work"
step "linux run"
(cd "$build/run-linux" && "$build/host_test" "$linux/src/libzelvo.so" work) >"$build/run-linux.txt" 2>&1
linux_status=$?
cat "$build/run-linux.txt" >>"$log"
[ $linux_status -eq 0 ] || fail "host test on linux: $(tail -n 1 "$build/run-linux.txt")"

# ---- 3. under Wine -----------------------------------------------------
export WINEPREFIX="$build/wineprefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  step "wineboot"
  rm -rf "$WINEPREFIX"
  timeout 300 wineboot -i >>"$log" 2>&1 || fail "wineboot"
fi
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

cp "$dll" "$build/host_test.exe" "$build/run-windows/"
step "windows run"
(cd "$build/run-windows" && timeout 300 wine host_test.exe zelvo.dll work) >"$build/run-windows.txt" 2>&1
windows_status=$?
tr -d '\r' <"$build/run-windows.txt" >"$build/run-windows.clean.txt"
cat "$build/run-windows.clean.txt" >>"$log"
[ $windows_status -eq 0 ] || fail "host test under wine: $(tail -n 1 "$build/run-windows.clean.txt")"

step "example host through the import library"
mkdir -p "$build/run-windows/example"
cp "$dll" "$build/examples/zelvo_example_host.exe" "$build/run-windows/example/"
(cd "$build/run-windows/example" && timeout 120 wine zelvo_example_host.exe) >>"$log" 2>&1 ||
  fail "example host under wine"

# ---- 4. byte for byte --------------------------------------------------
step "compare"
compared=0
for golden in "$build"/run-linux/work/out/*; do
  name="$(basename "$golden")"
  cmp "$golden" "$build/run-windows/work/out/$name" >>"$log" 2>&1 ||
    fail "$name differs between linux and windows"
  compared=$((compared + 1))
done
[ $compared -ge 5 ] || fail "only $compared output files to compare"

echo "windows: $(tail -n 1 "$build/run-windows.clean.txt" | sed 's/^windows: //') under wine;" \
  "$compared outputs identical to linux; exports and imports ok"
