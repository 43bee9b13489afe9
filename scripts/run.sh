#!/usr/bin/env bash
# Builds the client and runs it against the local stand-in service on
# 127.0.0.2: the signalling server (UDP 22346), the media relay (UDP 30000 to
# 30003, the media address the signalling server hands out), the region server
# (the server list on port 9990, the page on port 9995) and the update server
# (port 8088, offering nothing). No port below 1024: any user may run it. The
# client of this build asks for the server list on port 9990 (the build
# setting PTT_SERVER_LIST_PORT, 80 by default).
#
# With a DISPLAY the client runs until you close it; when it fails, its exit
# status and the end of its error output are shown. Without one it runs under
# its own Xvfb: the script presses OK in the start-up dialog, signs in on the
# page, saves a screenshot of each window as PNG files and stops again.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

root="$PWD"
list_port=9990
mkdir -p build
cmake -S "$root" -B build/release -G Ninja -DSILK_CACHE_DIR="$root/build/_deps" \
  -DPTT_SERVER_LIST_PORT="$list_port" > build/release.configure.log 2>&1 \
  || { cat build/release.configure.log; exit 1; }
cmake --build build/release -j "$(nproc)" -- --quiet

build="$root/build/release"
addr=127.0.0.2
# The client's working directory: app_config.bin, version, crash.dmp and the
# alarm sound it plays from there.
work="$build/run"
shots="$work/screenshots"
mkdir -p "$work" "$shots"
cp "$build/sos.wav" "$work/"
# What the helpers announce on start-up is waited for in these files: no
# leftovers of an earlier run.
rm -f "$work"/*.out "$work"/*.err "$work/xvfb.display" "$shots"/*.png

pids=()
client_pid=""
cleanup() {
  if [ -n "$client_pid" ]; then
    # The client leads its own process group, with the browser's helpers.
    kill -TERM -- "-$client_pid" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}" $client_pid; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

# wait_for SECONDS DESCRIPTION COMMAND...: runs COMMAND until it succeeds.
wait_for() {
  local seconds="$1" what="$2"; shift 2
  local end=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$end" ]; then
      echo "run: timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.2
  done
}
# wait_announced FILE PID DESCRIPTION: until the process has written its
# start-up line into FILE; fails at once when it has ended instead.
wait_announced() {
  local end=$((SECONDS + 30))
  until [ -s "$1" ]; do
    if ! kill -0 "$2" 2>/dev/null || [ "$SECONDS" -ge "$end" ]; then
      echo "run: $3 did not start" >&2
      return 1
    fi
    sleep 0.2
  done
}

# The stand-in service.
standin="$root/tools/standin"
start_standin() {
  local name="$1"; shift
  /usr/bin/python3 "$standin/$name.py" "$@" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  wait_announced "$work/$name.out" $! "the $name stand-in on $addr" \
    || { cat "$work/$name.err" >&2; exit 1; }
}
start_standin signal_server --addr "$addr" --config "{\"media_ip\": \"$addr\"}"
# "READY <udp address> <control port>": the relay asks the control port who
# is in which group.
signal_control="$(awk '{print $3; exit}' "$work/signal_server.out")"
start_standin media_relay --addr "$addr" --port 30000 --signal "$addr:$signal_control"
start_standin region_server --host "$addr" --list-port "$list_port" --page-port 9995 \
  --servers "$addr" --page-dir "$build/standin/page"
start_standin update_server --host "$addr" --port 8088 --mode none
echo "run: stand-in service on $addr (signalling UDP 22346, media relay UDP 30000-30003, server list :$list_port, page :9995, update :8088)"

# The browser engine runs without its sandbox when we are root.
export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --disable-gpu"
if [ "$(id -u)" -eq 0 ]; then
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi

# The browser engine keeps its profile and cache with the run, not in the
# user's home folder.
mkdir -p "$work/data" "$work/cache" "$work/config"
start_client() {
  (cd "$work" && XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
    XDG_CONFIG_HOME="$work/config" exec setsid "$build/src/shell/ptt_client") \
    > "$work/client.out" 2> "$work/client.err" &
  client_pid=$!
}

if [ -n "${DISPLAY:-}" ]; then
  start_client
  echo "run: the client is up on $DISPLAY; close its window to stop (its output: $work/client.err)."
  status=0
  wait "$client_pid" || status=$?
  if [ "$status" -ne 0 ]; then
    if [ "$status" -gt 128 ]; then
      echo "run: the client died of signal $((status - 128)) (exit status $status); the end of its error output:" >&2
    else
      echo "run: the client failed with exit status $status; the end of its error output:" >&2
    fi
    tail -n 20 "$work/client.err" >&2
  else
    echo "run: the client ended (exit status 0)"
  fi
  exit "$status"
fi

# No display: our own X server.
Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp > "$work/xvfb.display" 2> "$work/xvfb.err" &
pids+=($!)
wait_announced "$work/xvfb.display" $! "Xvfb" || { cat "$work/xvfb.err" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/xvfb.display")"
echo "run: Xvfb on $DISPLAY"

start_client

# The one visible top-level window titled VANTREL, other than $1.
visible_window() {
  local id
  for id in $(xdotool search --onlyvisible --name '^VANTREL$' 2>/dev/null); do
    [ "$id" != "${1:-}" ] && { echo "$id"; return 0; }
  done
  return 1
}
has_visible_window() { visible_window "${1:-}" > /dev/null; }
page_reported() { curl -sf "http://$addr:9995/report" | grep -q "$1"; }
shoot() { import -window "$1" "$shots/$2.png" && echo "run: screenshot $shots/$2.png"; }

wait_for 60 "the start-up dialog" has_visible_window || { cat "$work/client.err" >&2; exit 1; }
dialog="$(visible_window)"
sleep 1  # let the dialog paint its first frame
shoot "$dialog" start-up-dialog

# OK, at the button's centre.
xdotool mousemove --window "$dialog" 395 345 click 1
wait_for 60 "the main window" has_visible_window "$dialog" || { cat "$work/client.err" >&2; exit 1; }
main="$(visible_window "$dialog")"
wait_for 60 "the page" page_reported '"ready"' || { cat "$work/client.err" >&2; exit 1; }
sleep 1
shoot "$main" main-window

# Sign in with the page's preset user and group: its Sign in button has the
# focus.
xdotool windowfocus --sync "$main" key Return
if wait_for 30 "the group entry" page_reported againGroup; then
  sleep 1
  shoot "$main" main-window-signed-in
  echo "run: the page received: $(curl -sf "http://$addr:9995/report" | grep -o '"call": "[^"]*"' | cut -d'"' -f4 | paste -sd ' ')"
fi
echo "run: stopping the client and the stand-in service"
