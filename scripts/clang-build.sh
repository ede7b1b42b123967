#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds the whole tree (service, client, plug-ins, tests, benchmarks and the
# fuzz targets) with clang-14 in build-clang/, stopping at any warning; with
# TARGETS given, builds only those (scripts/fuzz.sh builds its fuzzers here).
# scripts/tidy.sh checks the sources through this build.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-clang"
JOBS=${JOBS:-$(nproc)}

CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONEWHIRL_WERROR=ON \
  -DTONEWHIRL_FUZZ=ON >/dev/null
# Not a part of the sources: keep the whole folder out of git.
echo '*' >"$BUILD/.gitignore"
[ $# -gt 0 ] || set -- all fuzzers
cmake --build "$BUILD" -j "$JOBS" --target "$@"
