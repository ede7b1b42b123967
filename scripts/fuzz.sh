#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds every fuzzer under fuzz/ with clang's sanitizers in the clang build,
# build-clang/, and runs each for SECONDS (30 unless given), seeded from
# fuzz/corpus/<name>/. Stops with status 1 at the first fuzzer that finds a
# crash; the input that made it is left in build-clang/fuzz/, named after
# the fuzzer.
set -e
SECONDS_EACH=${1:-30}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-clang"

"$ROOT/scripts/clang-build.sh" fuzzers

for FUZZER in "$BUILD"/fuzz/*_fuzzer; do
  [ -x "$FUZZER" ] || { echo "No fuzzer was built in $BUILD/fuzz/." >&2; exit 1; }
  NAME=$(basename "$FUZZER" _fuzzer)
  # What the fuzzer finds goes to a corpus in the build; the seeds stay as they are.
  FOUND="$BUILD/fuzz/corpus/$NAME"
  mkdir -p "$FOUND"
  # A target without seeds of its own starts from nothing.
  set -- "$FOUND"
  [ -d "$ROOT/fuzz/corpus/$NAME" ] && set -- "$@" "$ROOT/fuzz/corpus/$NAME"
  echo "== $NAME: ${SECONDS_EACH} s"
  if ! "$FUZZER" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -artifact_prefix="$BUILD/fuzz/$NAME-" "$@"; then
    echo "$NAME found a crash: the input is in $BUILD/fuzz/ under $NAME-*; run it again with $FUZZER FILE." >&2
    exit 1
  fi
done
