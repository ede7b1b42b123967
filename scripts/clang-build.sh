#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds the whole tree (service, client, plug-ins, tests, benchmarks and the
# fuzz targets) with clang-14 in build-clang/, stopping at any warning, and
# then checks the project's own sources with clang-tidy (.clang-tidy) over
# the compile_commands.json of that build. With TARGETS given, builds only
# those and checks nothing: scripts/fuzz.sh builds its fuzzers here.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-clang"
JOBS=${JOBS:-$(nproc)}

CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONEWHIRL_WERROR=ON \
  -DTONEWHIRL_FUZZ=ON >/dev/null
# Not a part of the sources: keep the whole folder out of git.
echo '*' >"$BUILD/.gitignore"
if [ $# -gt 0 ]; then
  for TARGET in "$@"; do cmake --build "$BUILD" -j "$JOBS" --target "$TARGET"; done
  exit 0
fi
cmake --build "$BUILD" -j "$JOBS" --target all fuzzers

# Every source file of ours that the build compiles; the headers they
# include come along through HeaderFilterRegex.
echo "== clang-tidy"
LOG="$BUILD/clang-tidy.log"
STATUS=0
run-clang-tidy-14 -p "$BUILD" -j "$JOBS" -quiet "^$ROOT/(bench|client|fuzz|platform|plugins|protocol|rack|realtime|service|tests)/" \
  >"$LOG" 2>&1 || STATUS=1
sed -i 's/\x1b\[[0-9;]*m//g' "$LOG"  # it colours its findings even into a file
if [ $STATUS -ne 0 ]; then
  grep -E -A3 "(warning|error):" "$LOG" >&2 || cat "$LOG" >&2
  echo "clang-tidy found the faults above (all it said is in $LOG)." >&2
  exit 1
fi
echo "== clang-tidy: no findings"
