#!/bin/sh
# SPDX-License-Identifier: ISC
# Checks the project's own sources with clang-tidy (.clang-tidy) through the
# compile_commands.json of the clang build, which scripts/clang-build.sh
# makes first. Its whole report stays in build-clang/clang-tidy.log.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-clang"
JOBS=${JOBS:-$(nproc)}
[ -f "$BUILD/compile_commands.json" ] || { echo "No clang build yet: run scripts/clang-build.sh first." >&2; exit 1; }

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
