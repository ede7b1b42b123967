#!/bin/sh
# SPDX-License-Identifier: ISC
# Puts every C and C++ file of the project into the style of .clang-format;
# with --check, changes nothing and fails when a file is out of that style.
set -e
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
FORMAT=clang-format-14
command -v $FORMAT >/dev/null || { echo "$FORMAT is missing; make deps installs it." >&2; exit 1; }
# Tracked files and new ones not yet added, but nothing that git ignores.
FILES=$(git ls-files --cached --others --exclude-standard -- '*.c' '*.h' '*.cpp' '*.hpp')

if [ "${1:-}" != "--check" ]; then
  # shellcheck disable=SC2086
  echo "$FILES" | xargs $FORMAT -i
  exit 0
fi
# One run for all files; each file out of style is named in its complaints.
# shellcheck disable=SC2086
OUT_OF_STYLE=$(echo "$FILES" | xargs $FORMAT --dry-run -Werror 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/ \1/p' | sort -u | tr -d '\n')
if [ -n "$OUT_OF_STYLE" ]; then
  echo "These files are out of the project's style:$OUT_OF_STYLE" >&2
  echo "Run make format to mend them." >&2
  exit 1
fi
echo "== format: $(echo "$FILES" | wc -l) files in style"
