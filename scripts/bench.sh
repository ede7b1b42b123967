#!/bin/sh
# SPDX-License-Identifier: ISC
# Runs every benchmark that the build made, with our instruments and
# Debian's on LV2_PATH, then prints one table of the ratios they measured.
#
# A benchmark reports each figure beside its reference, both measured in
# the same run (interleaved and repeated), as a line of its output:
#   RATIO <name> <value> <reference> <ratio>
# value and reference are medians in the unit the name ends with (_us, _s,
# _mib, _per_s...), ratio is value / reference; the minimums follow on a
# line of their own whose name ends in _min. bench/ratio_line.hpp prints
# both lines.
set -e
BUILD=${1:-build}
LV2_PATH="$(cd "$BUILD" && pwd)/lv2:/usr/lib/x86_64-linux-gnu/lv2:/usr/lib/lv2:/usr/local/lib/lv2"
export LV2_PATH
RATIOS=$(mktemp)
trap 'rm -f "$RATIOS"' EXIT
for b in "$BUILD"/bench/*/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" | tee -a "$RATIOS"
done
echo
echo "== ratios (value / reference, medians; minimums in the _min rows)"
awk '$1 == "RATIO" { printf "%-36s %14s %14s %8s\n", $2, $3, $4, $5 }
     BEGIN { printf "%-36s %14s %14s %8s\n", "figure", "value", "reference", "ratio" }' "$RATIOS"
