#!/bin/sh
# SPDX-License-Identifier: ISC
# The sound host's life in one run: start it; in one client session keep the
# bundled instrument's sound, play a phrase with a changed sound and again
# with the kept one loaded back; watch the service stop by itself.
set -e
BUILD=${1:-build}
SERVICE="$BUILD/service/tonewhirl-soundhost"
CTL="$BUILD/client/soundhostctl"
RUNDIR=$(mktemp -d /tmp/tonewhirl-demo.XXXXXX)
SOCKET="$RUNDIR/soundhost.sock"
WAV="$RUNDIR/demo.wav"
KEPT="$RUNDIR/whirl-default.sound"
# Our own instruments from the build, then the system's.
LV2_PATH="$(cd "$BUILD" && pwd)/lv2:/usr/lib/x86_64-linux-gnu/lv2:/usr/lib/lv2:/usr/local/lib/lv2"
export LV2_PATH

echo "== Starting the sound host: JACK when a server runs, else its own null output; recording to $WAV"
"$SERVICE" --socket "$SOCKET" --record "$WAV" 2>"$RUNDIR/service.log" &
PID=$!
while [ ! -S "$SOCKET" ]; do
  kill -0 "$PID" 2>/dev/null || { cat "$RUNDIR/service.log"; exit 1; }
  sleep 0.05
done

# Whirl's own editor opens when there is a display to show it on.
if [ -n "$DISPLAY" ]; then
  EDITOR_COMMAND=editor
  echo "== Whirl's editor opens on $DISPLAY while the phrase plays; it closes when the session ends"
else
  EDITOR_COMMAND=status
  echo "== No DISPLAY: Whirl's editor stays closed (run the demo on a desktop to see it)"
fi

echo "== One client session: the status, the installed instruments, then Whirl:"
echo "   its default sound saved to $KEPT;"
echo "   demo/whirl-deep.sound loaded (Deep character, brighter, slow attack, long release, wide detune), the phrase;"
echo "   the saved default loaded back, the phrase again"
"$CTL" --socket "$SOCKET" shell <<COMMANDS
status
list
start "Tonewhirl: Whirl"
$EDITOR_COMMAND
save "$KEPT"
load demo/whirl-deep.sound
play demo/phrase.mid --plugin "Tonewhirl: Whirl"
load "$KEPT"
play demo/phrase.mid --plugin "Tonewhirl: Whirl"
save "$RUNDIR/whirl-at-the-end.sound"
COMMANDS
if cmp -s "$KEPT" "$RUNDIR/whirl-at-the-end.sound"; then
  echo "== Whirl's sound at the end is the saved default, byte for byte"
else
  echo "== Whirl's sound at the end is not the saved default"
fi

echo "== The session has ended; waiting for the service to stop"
set +e
wait "$PID"
STATUS=$?
set -e
echo "== The service's log"
cat "$RUNDIR/service.log"
echo "== The service stopped with exit status $STATUS"
echo "== The recording: $WAV, the phrase twice, first with the deep sound, then with Whirl's default"
sed -n 's/.*\(recorded .*\)/\1/p' "$RUNDIR/service.log"
[ "$STATUS" -eq 0 ]
