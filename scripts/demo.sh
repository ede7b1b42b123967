#!/bin/sh
# The sound host's life in one run: start it, play a phrase on the bundled
# instrument in one client session, watch it stop by itself.
set -e
BUILD=${1:-build}
SERVICE="$BUILD/service/tonewhirl-soundhost"
CTL="$BUILD/client/soundhostctl"
RUNDIR=$(mktemp -d /tmp/tonewhirl-demo.XXXXXX)
SOCKET="$RUNDIR/soundhost.sock"
WAV="$RUNDIR/demo.wav"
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

echo "== One client session: the status, the installed instruments, then a phrase on Whirl"
printf 'status\nlist\nplay demo/phrase.mid --plugin "Tonewhirl: Whirl"\n' | "$CTL" --socket "$SOCKET" shell

echo "== The session has ended; waiting for the service to stop"
set +e
wait "$PID"
STATUS=$?
set -e
echo "== The service's log"
cat "$RUNDIR/service.log"
echo "== The service stopped with exit status $STATUS"
echo "== The recording: $WAV"
sed -n 's/.*\(recorded .*\)/\1/p' "$RUNDIR/service.log"
[ "$STATUS" -eq 0 ]
