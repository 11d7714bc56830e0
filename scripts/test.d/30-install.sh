#!/usr/bin/env bash
# The package as a user meets it. Prints one summary line.
#
# 1. A top-level configure as on a machine without the dependencies of the
#    tool, the tests and the benchmarks (hidden with
#    CMAKE_DISABLE_FIND_PACKAGE_<Pkg>): it must build the library and say
#    what it left out and which Debian packages bring it; with
#    ZELVO_REQUIRE_ALL=ON the same configure must stop.
# 2. That library, installed into a scratch prefix, with consumers built
#    against it: a C-only CMake project with find_package(zelvo) (shared and
#    static targets), and plain compiles with pkg-config (shared, and
#    libzelvo.a with Libs.private). Only Zelvo_ functions are exported.
# 3. The tool, installed into another prefix outside the system's library
#    path: bin/zelvo must start with no LD_LIBRARY_PATH, finding the
#    prefix's libzelvo through its run path, also from a moved copy.
# 4. The Python package installed with the library in step 2: it lands in
#    the prefix's package directory and imports from there with nothing but
#    PYTHONPATH (the extension finds libzelvo.so through its run path), and
#    zelvo.info() works there, without the rest of the tool (its reader is
#    the tool's inspection code, which needs no OpenCV).
# Where GStreamer is present, the plugin installed in step 2 must sit in
# the prefix's GStreamer plugin directory and load from there (finding the
# installed libzelvo.so by itself).
set -uo pipefail
root="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
work="$root/build/install-check"
log="$work.log"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
rm -rf "$work"
mkdir -p "$work"
: >"$log"
fail() { tail -n 30 "$log"; echo "install: FAILED: $*"; exit 1; }
step() { echo "== $*" >>"$log"; }

# ---- 1. no dependencies beyond the compiler -------------------------------
hidden=()
for package in OpenCV CLI11 nlohmann_json GTest benchmark; do
  hidden+=("-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON")
done
step "configure without the parts' dependencies"
cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release "${hidden[@]}" >"$work/configure.txt" 2>&1
status=$?
cat "$work/configure.txt" >>"$log"
[ $status -eq 0 ] || fail "configure without the tool's and tests' dependencies"
for words in "skipping the zelvo tool" "libopencv-dev libcli11-dev nlohmann-json3-dev" \
             "skipping the tests" "libgtest-dev" "skipping the benchmarks" "libbenchmark-dev"; do
  grep -qF -- "$words" "$work/configure.txt" || fail "the configure does not say \"$words\""
done
cmake --build "$work/build" -j "$jobs" >>"$log" 2>&1 || fail "library build without the parts' dependencies"
[ ! -e "$work/build/tools/zelvo" ] || fail "the tool was built without its dependencies"
step "the same with ZELVO_REQUIRE_ALL=ON"
if cmake -S "$root" -B "$work/require-all" -DZELVO_REQUIRE_ALL=ON "${hidden[@]}" >>"$log" 2>&1; then
  fail "ZELVO_REQUIRE_ALL=ON configured without the tool's dependencies"
fi
cmake --install "$work/build" --prefix "$work/prefix" >>"$log" 2>&1 || fail "install"

# ---- 2. consumers ------------------------------------------------------------
step "consumers"
cmake -S "$root/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >>"$log" 2>&1 \
  || fail "find_package(zelvo)"
cmake --build "$work/consumer" >>"$log" 2>&1 || fail "consumer build (C project, shared and static targets)"
libdir="$(dirname "$(find "$work/prefix" -name 'libzelvo.so' | head -n 1)")"
(cd "$work" && LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer_shared") >>"$log" 2>&1 || fail "shared consumer run"
(cd "$work" && "$work/consumer/consumer_static") >>"$log" 2>&1 || fail "static consumer run"

pcdir="$libdir/pkgconfig"
pc() { PKG_CONFIG_PATH="$pcdir" pkg-config "$@"; }
# shellcheck disable=SC2046
cc -o "$work/consumer_pc" "$root/tests/consumer/consumer.c" $(pc --cflags --libs zelvo) >>"$log" 2>&1 \
  || fail "pkg-config build"
(cd "$work" && LD_LIBRARY_PATH="$libdir" "$work/consumer_pc") >>"$log" 2>&1 || fail "pkg-config consumer run"
# Static: libzelvo.a itself, and whatever else Libs.private says it needs.
static_libs="$(pc --static --libs zelvo | tr ' ' '\n' | grep -v -e '^-lzelvo$' -e '^$' | tr '\n' ' ')"
# shellcheck disable=SC2046,SC2086
cc -o "$work/consumer_pc_static" "$root/tests/consumer/consumer.c" $(pc --cflags zelvo) -DZELVO_STATIC \
  "$libdir/libzelvo.a" $static_libs >>"$log" 2>&1 || fail "static build from pkg-config's Libs.private ($static_libs)"
(cd "$work" && "$work/consumer_pc_static") >>"$log" 2>&1 || fail "static pkg-config consumer run"

exports="$(nm -D --defined-only "$libdir/libzelvo.so" | awk '{print $3}' | sort | tr '\n' ' ')"
if nm -D --defined-only "$libdir/libzelvo.so" | awk '{print $3}' | grep -qv '^Zelvo_'; then
  fail "libzelvo.so exports more than Zelvo_*: $exports"
fi

gst="no GStreamer here, no plugin to check;"
if pkg-config --exists gstreamer-1.0 gstreamer-base-1.0 gstreamer-video-1.0 && command -v gst-inspect-1.0 >/dev/null; then
  step "GStreamer plugin"
  plugindir="$work/prefix/$(pkg-config --variable=pluginsdir gstreamer-1.0 | sed "s|^$(pkg-config --variable=prefix gstreamer-1.0)/||")"
  [ -f "$plugindir/libgstzelvo.so" ] || fail "the GStreamer plugin is not in $plugindir"
  env -u LD_LIBRARY_PATH GST_PLUGIN_PATH="$plugindir" GST_REGISTRY="$work/registry.bin" gst-inspect-1.0 zelvostitch \
    >>"$log" 2>&1 || fail "gst-inspect-1.0 does not load the installed plugin"
  gst="the GStreamer plugin in ${plugindir#"$work/prefix/"} loads;"
fi

# ---- 3. the installed tool -----------------------------------------------------
step "tool build"
cmake -S "$root" -B "$work/tool-build" -DCMAKE_BUILD_TYPE=Release -DZELVO_BUILD_TOOLS=ON -DZELVO_REQUIRE_ALL=ON \
  -DZELVO_BUILD_TESTS=OFF -DZELVO_BUILD_EXAMPLES=OFF -DZELVO_BUILD_BENCH=OFF -DZELVO_BUILD_GST=OFF \
  -DZELVO_BUILD_PYTHON=OFF >>"$log" 2>&1 || fail "tool configure"
cmake --build "$work/tool-build" -j "$jobs" --target zelvo zelvo_static zelvo_cli >>"$log" 2>&1 || fail "tool build"
cmake --install "$work/tool-build" --prefix "$work/tool-prefix" >>"$log" 2>&1 || fail "tool install"
tool="$work/tool-prefix/bin/zelvo"
[ -x "$tool" ] || fail "no bin/zelvo in the installed tree"
runpath="$(readelf -d "$tool" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p')"
echo "run path: $runpath" >>"$log"
case "$runpath" in
  *'$ORIGIN'*) ;;
  *) fail "bin/zelvo has no run path relative to itself (run path: '${runpath:-none}')" ;;
esac
cp -a "$work/tool-prefix" "$work/moved-prefix"
for prefix in "$work/tool-prefix" "$work/moved-prefix"; do
  step "tool from $prefix"
  found="$(env -u LD_LIBRARY_PATH ldd "$prefix/bin/zelvo" 2>&1 | sed -n 's/.*libzelvo\.so[^ ]* => \([^ ]*\).*/\1/p')"
  echo "libzelvo: $found" >>"$log"
  case "$found" in
    "$prefix"/*) ;;
    *) fail "$prefix/bin/zelvo does not find the library of its prefix (found: '${found:-nothing}')" ;;
  esac
  env -u LD_LIBRARY_PATH "$prefix/bin/zelvo" --version >>"$log" 2>&1 || fail "$prefix/bin/zelvo does not start"
done

# ---- 4. the installed Python package ---------------------------------------------
step "Python package"
pydir="$(sed -n 's/^ZELVO_PYTHON_INSTALL_DIR:[A-Z]*=//p' "$work/build/CMakeCache.txt")"
python="$(sed -n 's/^ZELVO_PYTHON_INTERPRETER:[A-Z]*=//p' "$work/build/CMakeCache.txt")"
[ -n "$pydir" ] && [ -n "$python" ] || fail "the Python module was not built (pybind11-dev, python3-dev, python3-numpy)"
[ -n "$(find "$work/prefix/$pydir/zelvo" -name '_zelvo*.so' 2>/dev/null)" ] \
  || fail "no Python extension in <prefix>/$pydir/zelvo"
(cd "$work" && env -u LD_LIBRARY_PATH PYTHONPATH="$work/prefix/$pydir" "$python" -c '
import struct, sys, zelvo
assert zelvo.__file__.startswith(sys.argv[1]), zelvo.__file__
assert zelvo.version() and issubclass(zelvo.FileError, zelvo.Error)
# A 4 x 2 rig without valid entries, its table cut short by one entry.
with open("tiny.cfg", "wb") as file:
    file.write(struct.pack("<12H", 12, 2, 4, 4, 8, 8, 0, 12, 0, 12, 0, 2) + bytes(10 * 23))
got = zelvo.info("tiny.cfg")
assert got["fileSize"] == 254 and got["expectedSize"] == 264 and got["header"]["mapWidth"] == 12, got
assert [c["id"] for c in got["conditions"] if not c["holds"]] == ["file-size", "library"], got["conditions"]
' "$work/prefix/$pydir") >>"$log" 2>&1 || fail "Python package import from the prefix, or its info()"

echo "install: library-only configure names the packages of the parts it skips; find_package (shared, static)" \
  "and pkg-config (shared, static) consumers from C ok; installed bin/zelvo starts from its prefix and a moved copy;" \
  "$gst the Python package in <prefix>/$pydir imports and reads a config; exports: $exports"
