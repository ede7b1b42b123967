#!/bin/sh
# SPDX-License-Identifier: ISC
# Installs the Debian packages the build, the tests and the demo need.
# Runs apt-get as root, through sudo otherwise; does nothing when all are there.
# Says in one line what it installs, and shows apt's own words only when it fails.
set -e
PACKAGES="g++ cmake make pkg-config libglib2.0-dev libgtest-dev libgmock-dev libbenchmark-dev
  liblilv-dev lv2-dev libsuil-dev libjack-jackd2-dev libsndfile1-dev libsmf-dev libcairo2-dev
  jackd2 dpf-plugins-lv2 synthv1-lv2 setbfree samplv1-lv2 drumkv1-lv2 jalv valgrind xvfb openbox x11-utils libx11-dev
  xdotool libgl1-mesa-dri clang-14 clang-format-14 clang-tidy-14 libclang-rt-14-dev systemd man-db libedit-dev
  pipewire pipewire-bin pipewire-jack libspa-0.2-modules"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi
echo "Installing Debian packages:$missing"
LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
if ! { $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
  --no-install-recommends $missing; } >"$LOG" 2>&1; then
  cat "$LOG" >&2
  echo "Installing the packages failed; apt's words are above." >&2
  exit 1
fi
