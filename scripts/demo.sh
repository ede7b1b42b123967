#!/bin/sh
# The sound host's life in one run: start, one client session, stop.
set -e
BUILD=${1:-build}
SERVICE="$BUILD/service/tonewhirl-soundhost"
CTL="$BUILD/client/soundhostctl"
RUNDIR=$(mktemp -d /tmp/tonewhirl-demo.XXXXXX)
SOCKET="$RUNDIR/soundhost.sock"

echo "== Starting the sound host on $SOCKET"
"$SERVICE" --socket "$SOCKET" 2>"$RUNDIR/service.log" &
PID=$!
while [ ! -S "$SOCKET" ]; do
  kill -0 "$PID" 2>/dev/null || { cat "$RUNDIR/service.log"; exit 1; }
  sleep 0.05
done

echo "== One client session: the status, then the installed instruments"
printf 'status\nlist\n' | "$CTL" --socket "$SOCKET" shell

echo "== The session has ended; waiting for the service to stop"
set +e
wait "$PID"
STATUS=$?
set -e
echo "== The service's log"
cat "$RUNDIR/service.log"
echo "== The service stopped with exit status $STATUS"
rm -rf "$RUNDIR"
[ "$STATUS" -eq 0 ]
