#!/bin/sh
# SPDX-License-Identifier: ISC
# Builds everything under a sanitizer in a folder of its own and runs the tests:
#   address  AddressSanitizer and UndefinedBehaviorSanitizer, build-asan/, every test
#   thread   ThreadSanitizer, build-tsan/, the tests labelled `threads`
# Every report fails the run, also one from a service process that a test
# started: each process writes its reports into the build's
# sanitizer-reports/, and the run fails when any file appears there.
set -e
MODE=${1:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SUPPRESSIONS="$ROOT/scripts/sanitizers"
JOBS=${JOBS:-$(nproc)}
# ThreadSanitizer slows a program tenfold: it runs the tests labelled
# `threads` (target thread_tests), not those timed against the clock.
case "$MODE" in
  address) BUILD="$ROOT/build-asan" TARGET=all TESTS="" ;;
  thread) BUILD="$ROOT/build-tsan" TARGET=thread_tests TESTS="-L threads" ;;
  *)
    echo "Say which sanitizer: $0 address|thread" >&2
    exit 2
    ;;
esac
REPORTS="$BUILD/sanitizer-reports"

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTONEWHIRL_WERROR=ON -DTONEWHIRL_SANITIZE="$MODE" \
  -DTONEWHIRL_BENCH=OFF >/dev/null
# Not a part of the sources: keep the whole folder out of git.
echo '*' >"$BUILD/.gitignore"
cmake --build "$BUILD" -j "$JOBS" --target "$TARGET"

rm -rf "$REPORTS"
mkdir -p "$REPORTS"
# Leak checking is off: the service ends with _exit, where LeakSanitizer never
# runs, and the test programs load Debian's instruments with dlopen, whose
# allocations kept for the life of the process would be reported as ours.
export ASAN_OPTIONS="log_path=$REPORTS/asan:detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$REPORTS/ubsan:print_stacktrace=1:halt_on_error=1:suppressions=$SUPPRESSIONS/ubsan.supp"
# Carries on after a report, so that one run shows them all.
export TSAN_OPTIONS="log_path=$REPORTS/tsan:halt_on_error=0:second_deadlock_stack=1:suppressions=$SUPPRESSIONS/tsan.supp"

STATUS=0
# shellcheck disable=SC2086
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" $TESTS) || STATUS=1

FOUND=$(find "$REPORTS" -type f | sort)
if [ -n "$FOUND" ]; then
  for REPORT in $FOUND; do
    echo "== $REPORT"
    cat "$REPORT"
  done
  echo "The $MODE sanitizer reported the faults above ($(echo "$FOUND" | wc -l) reports in $REPORTS)." >&2
  STATUS=1
fi
exit $STATUS
