#!/bin/sh
# Runs every benchmark that the build made.
set -e
BUILD=${1:-build}
for b in "$BUILD"/bench/*/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
