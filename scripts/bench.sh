#!/bin/sh
# Runs every benchmark that the build made, with our instruments and
# Debian's on LV2_PATH.
set -e
BUILD=${1:-build}
LV2_PATH="$(cd "$BUILD" && pwd)/lv2:/usr/lib/x86_64-linux-gnu/lv2:/usr/lib/lv2:/usr/local/lib/lv2"
export LV2_PATH
for b in "$BUILD"/bench/*/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
