# Shared steps of the window tests: a private X server, the program in it, clicks, screenshots and
# waits. Every wait polls against a deadline. Source it, then call the functions.
set -euo pipefail

: "${UPLOADER:?UPLOADER must name the quennick-uploader binary}"
: "${ARTIFACTS:?ARTIFACTS must name the folder for screenshots}"
: "${XCLOSE:?XCLOSE must name the xclose helper}"
mkdir -p "$ARTIFACTS"

XVFB_PID=""
APP_PID=""
WID=""

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cleanup() {
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
  for f in "${CLEANUP_FILES[@]:-}"; do [ -n "$f" ] && rm -rf "$f"; done
  for p in "${CLEANUP_PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
}
CLEANUP_FILES=()
CLEANUP_PIDS=()
trap cleanup EXIT

# xvfb_start [WxH]: a server of its own on a free display number; exports DISPLAY.
xvfb_start() {
  local geometry="${1:-1024x768}" fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "${geometry}x24" -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  local n
  read -r -t 20 n <"$fifo" || fail "Xvfb did not start"
  rm -f "$fifo"
  export DISPLAY=":$n"
}

# app_start [DIR]: starts the uploader with DIR as its working directory.
app_start() {
  local dir="${1:-$PWD}"
  (cd "$dir" && exec "$UPLOADER") &
  APP_PID=$!
  WID=$(wait_window "Quennick Receiver - Firmware Uploader" 20)
  wait_drawn 20
}

# wait_drawn SECONDS: until the window shows its first frame (its corner is no longer black).
wait_drawn() {
  local deadline=$((SECONDS + $1)) f
  while ((SECONDS < deadline)); do
    f=$(shot starting)
    [ "$(pixel "$f" 1 1)" != 000000 ] && return 0
    sleep 0.1
  done
  fail "the window showed no frame within $1 s"
}

# wait_window NAME SECONDS: prints the id of the window with exactly that title.
wait_window() {
  local name="$1" deadline=$((SECONDS + $2)) id
  while ((SECONDS < deadline)); do
    id=$(xdotool search --name "^${name}\$" 2>/dev/null | head -1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  fail "no window named '$name' within $2 s"
}

# click X Y: a press and release at window coordinates.
click() {
  xdotool mousemove --window "$WID" "$1" "$2"
  xdotool click 1
}

# shot NAME: a screenshot of the window into ARTIFACTS/NAME.png; prints its path.
shot() {
  local f="$ARTIFACTS/$1.png"
  import -window "$WID" "$f" 2>/dev/null
  echo "$f"
}

# pixel FILE X Y: the colour at (X, Y) as RRGGBB.
pixel() {
  convert "$1" -format "%[hex:p{$2,$3}]" info: | cut -c1-6
}

# wait_pixel X Y RRGGBB SECONDS [NAME]: polls screenshots until the pixel has the colour.
wait_pixel() {
  local deadline=$((SECONDS + $4)) f got=""
  while ((SECONDS < deadline)); do
    f=$(shot "${5:-poll}")
    got=$(pixel "$f" "$1" "$2")
    [ "$got" = "$3" ] && return 0
    sleep 0.1
  done
  fail "pixel ($1,$2) is $got, not $3, after $4 s"
}

# wait_exit SECONDS: waits for the uploader to end and sets APP_RC to its exit status. (Not in a
# command substitution: only this shell can collect its child's status.)
APP_RC=""
wait_exit() {
  local deadline=$((SECONDS + $1)) state
  while ((SECONDS < deadline)); do
    state=$(awk '{print $3}' "/proc/$APP_PID/stat" 2>/dev/null || echo gone)
    if [ "$state" = Z ] || [ "$state" = gone ]; then
      APP_RC=0
      wait "$APP_PID" || APP_RC=$?
      APP_PID=""
      return 0
    fi
    sleep 0.05
  done
  fail "the program did not end within $1 s"
}

# cpu_ticks: the uploader's user and system CPU time so far, in clock ticks.
cpu_ticks() {
  awk '{print $14 + $15}' "/proc/$APP_PID/stat"
}

close_window() {
  "$XCLOSE" "$WID"
}
