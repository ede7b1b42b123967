#!/bin/sh
# SPDX-License-Identifier: ISC
# Fails when a source file of the project lacks its licence line (the SPDX
# identifier ISC) in its first three lines.
set -e
cd "$(dirname "$0")/.."
FILES=$(git ls-files --cached --others --exclude-standard -- '*.c' '*.h' '*.cpp' '*.hpp' '*CMakeLists.txt' '*.cmake' \
  '*.cmake.in' '*.sh' '*.py' '*.ttl' '*.ttl.in' '*.pc.in' '*.map' '*.bash-completion' '*.1' '*.service.in' '*.socket' \
  Makefile .ci/run)
MISSING=""
for FILE in $FILES; do
  head -n 3 "$FILE" | grep -q "SPDX-License-Identifier: ISC" || MISSING="$MISSING $FILE"
done
if [ -n "$MISSING" ]; then
  echo "These files lack the line SPDX-License-Identifier: ISC at their top:$MISSING" >&2
  exit 1
fi
echo "== licence: $(echo "$FILES" | wc -l) files say ISC"
