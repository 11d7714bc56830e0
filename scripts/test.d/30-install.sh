#!/usr/bin/env bash
# Installs zelvo into a scratch prefix and builds two consumers against it:
# a CMake project with find_package(zelvo) (shared and static targets) and
# a plain compile with pkg-config. Where GStreamer is present, the installed
# plugin must sit in the prefix's GStreamer plugin directory and load from
# there (finding the installed libzelvo.so by itself). Prints one summary line.
set -uo pipefail
root="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
work="$root/build/install-check"
log="$work.log"
rm -rf "$work"
mkdir -p "$work"
: >"$log"
fail() { tail -n 30 "$log"; echo "install: FAILED: $*"; exit 1; }

cmake -S "$root" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DZELVO_BUILD_TESTS=OFF \
  -DZELVO_BUILD_EXAMPLES=OFF -DZELVO_BUILD_TOOLS=OFF -DZELVO_BUILD_BENCH=OFF >>"$log" 2>&1 || fail "configure"
cmake --build "$work/build" -j "$(nproc 2>/dev/null || echo 2)" >>"$log" 2>&1 || fail "build"
cmake --install "$work/build" --prefix "$work/prefix" >>"$log" 2>&1 || fail "install"

cmake -S "$root/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >>"$log" 2>&1 \
  || fail "find_package(zelvo)"
cmake --build "$work/consumer" >>"$log" 2>&1 || fail "consumer build"
libdir="$(dirname "$(find "$work/prefix" -name 'libzelvo.so' | head -n 1)")"
LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer_shared" >>"$log" 2>&1 || fail "shared consumer run"
"$work/consumer/consumer_static" >>"$log" 2>&1 || fail "static consumer run"

pcdir="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -o "$work/consumer_pc" "$root/tests/consumer/consumer.c" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs zelvo) >>"$log" 2>&1 || fail "pkg-config build"
LD_LIBRARY_PATH="$libdir" "$work/consumer_pc" >>"$log" 2>&1 || fail "pkg-config consumer run"

exports="$(nm -D --defined-only "$libdir/libzelvo.so" | awk '{print $3}' | sort | tr '\n' ' ')"
if nm -D --defined-only "$libdir/libzelvo.so" | awk '{print $3}' | grep -qv '^Zelvo_'; then
  fail "libzelvo.so exports more than Zelvo_*: $exports"
fi
gst="no GStreamer: plugin not built"
if pkg-config --exists gstreamer-1.0 gstreamer-base-1.0 gstreamer-video-1.0 && command -v gst-inspect-1.0 >/dev/null; then
  plugindir="$work/prefix/$(pkg-config --variable=pluginsdir gstreamer-1.0 | sed "s|^$(pkg-config --variable=prefix gstreamer-1.0)/||")"
  [ -f "$plugindir/libgstzelvo.so" ] || fail "the GStreamer plugin is not in $plugindir"
  GST_PLUGIN_PATH="$plugindir" GST_REGISTRY="$work/registry.bin" gst-inspect-1.0 zelvostitch >>"$log" 2>&1 \
    || fail "gst-inspect-1.0 does not load the installed plugin"
  gst="GStreamer plugin in ${plugindir#"$work/prefix/"} loads"
fi
echo "install: find_package (shared, static) and pkg-config consumers ok; $gst; exports: $exports"
