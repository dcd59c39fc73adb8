# Shared steps of the window tests: a private X server, the program in it, clicks, screenshots and
# waits. Every wait polls against a deadline. Source it, then call the functions.
set -euo pipefail

: "${UPLOADER:?UPLOADER must name the quennick-uploader binary}"
: "${ARTIFACTS:?ARTIFACTS must name the folder for screenshots}"
: "${XCLOSE:?XCLOSE must name the xclose helper}"
: "${PNGPIXEL:?PNGPIXEL must name the pngpixel helper}"
mkdir -p "$ARTIFACTS"

# Every file a test leaves in ARTIFACTS starts with its name (port_list.sh: port-list-, unless the
# script names itself in TEST_NAME), so that tests running side by side never poll or keep each
# other's screenshots.
TEST_NAME=${TEST_NAME:-$(basename "$0" .sh | tr _ -)}
UPLOADER_STDERR="$ARTIFACTS/$TEST_NAME-uploader-stderr.txt"

# Each window test has a /dev of its own (a private mount namespace) holding the machine's devices,
# each bound from the real /dev, pseudo-terminals of its own (a new instance of devpts: the ROM's line
# of a simulated receiver), and the links of its own simulated receivers alone: every program
# started lists every link in /dev, so a simulator of another test, here or in another checkout, would
# be offered (and preselected) here. So window tests run side by side. Making it needs root (which
# starting the compositors as nobody needs too); without it, one window test at a time on the whole
# machine, and programs started in the background close descriptor 9 (9>&-), so that one left running
# cannot hold the lock. A script that links no receiver in /dev may keep the machine's
# (QUENNICK_WINDOW_DEV=machine).
if [ -z "${QUENNICK_WINDOW_DEV:-}" ]; then
  if [ "$(id -u)" = 0 ]; then
    exec unshare --mount --propagation private env QUENNICK_WINDOW_DEV=own bash "$0" "$@"
  fi
  exec 9>/tmp/quennick-window-tests.lock
  flock 9
elif [ "$QUENNICK_WINDOW_DEV" = own ]; then
  machine_dev=$(mktemp -d)
  mount --rbind /dev "$machine_dev"
  mount -t tmpfs -o mode=0755,nosuid tmpfs /dev
  for entry in "$machine_dev"/*; do
    name=${entry##*/}
    if [ "$name" = pts ] || [ "$name" = ptmx ]; then
      continue
    elif [ -L "$entry" ]; then
      # Another test's simulated receiver (a link to a pseudo-terminal) stays out.
      case "$(readlink "$entry")" in /dev/pts/*) continue ;; esac
      cp -P "$entry" "/dev/$name"
    elif [ -d "$entry" ]; then
      mkdir "/dev/$name"
      mount --rbind "$entry" "/dev/$name"
    else
      touch "/dev/$name"
      mount --bind "$entry" "/dev/$name"
    fi
  done
  mkdir /dev/pts
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0600 devpts /dev/pts
  ln -s pts/ptmx /dev/ptmx
  # Detached, never removed with what is under it: that is the machine's own /dev.
  umount --lazy "$machine_dev"
  rmdir "$machine_dev"
  unset machine_dev entry name
  export QUENNICK_WINDOW_DEV=made
fi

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
  for p in "${CLEANUP_PIDS[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  # Sessions the test started with setsid (their leader's PID): every process still in one.
  for s in "${CLEANUP_SESSIONS[@]:-}"; do [ -n "$s" ] && pkill -TERM -s "$s" 2>/dev/null || true; done
  for f in "${CLEANUP_FILES[@]:-}"; do [ -n "$f" ] && rm -rf "$f" || true; done
}
CLEANUP_FILES=()
CLEANUP_PIDS=()
CLEANUP_SESSIONS=()
trap cleanup EXIT

# The simulated receivers start at once and the wizard takes their information block alone, so the
# uploads spend no time on a start they are not about; a test about the start unsets both. Nor does
# it listen before the loader for what the receiver ran, unless a test about that sets
# QUENNICK_BEFORE_WAIT.
export QUENNICK_DEVSIM_INSTANT_START="${QUENNICK_DEVSIM_INSTANT_START-1}" QUENNICK_START_SETTLE="${QUENNICK_START_SETTLE-0}"
export QUENNICK_BEFORE_WAIT="${QUENNICK_BEFORE_WAIT-0}"

# The wizard's record journal goes to a folder of the test's own, never into the home of whoever runs
# the tests.
XDG_STATE_HOME=$(mktemp -d)
CLEANUP_FILES+=("$XDG_STATE_HOME")
export XDG_STATE_HOME

# xvfb_start [WxH [Xvfb options...]]: a server of its own on a free display number; exports DISPLAY.
xvfb_start() {
  local geometry="${1:-1024x768}" fifo
  shift || true
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "${geometry}x24" -nolisten tcp "$@" 3>"$fifo" >/dev/null 2>&1 9>&- &
  XVFB_PID=$!
  local n
  read -r -t 20 n <"$fifo" || fail "Xvfb did not start"
  rm -f "$fifo"
  export DISPLAY=":$n"
}

# xvfb_stop: ends the server (and the program in it), for a test that needs another one.
xvfb_stop() {
  [ -n "$APP_PID" ] && kill "$APP_PID" 2>/dev/null && wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
  kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=""
}

# app_start [DIR]: starts the uploader with DIR as its working directory.
app_start() {
  local dir="${1:-$PWD}" try deadline
  for try in 1 2 3; do
    (cd "$dir" && exec "$UPLOADER" 2>"$UPLOADER_STDERR") 9>&- &
    APP_PID=$!
    # The window, or an early end: a display that is not yet reachable under load is tried again.
    deadline=$((SECONDS + 20))
    while ((SECONDS < deadline)); do
      xdotool search --name '^Quennick Receiver - Firmware Uploader$' >/dev/null 2>&1 && break
      kill -0 "$APP_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$APP_PID" 2>/dev/null && break
    wait "$APP_PID" || true
    echo "the program ended at start ($(cat "$UPLOADER_STDERR")); try $try" >&2
  done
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

# shot NAME: a screenshot of the window into ARTIFACTS/NAME.png (the test's name put in front where
# NAME does not start with it); prints its path.
shot() {
  local name=$1
  case "$name" in "$TEST_NAME"-*) ;; *) name="$TEST_NAME-$name" ;; esac
  local f="$ARTIFACTS/$name.png"
  import -window "$WID" "$f" 2>/dev/null
  echo "$f"
}

# pixel FILE X Y: the colour at (X, Y) as RRGGBB ("outside" beyond the picture).
pixel() {
  "$PNGPIXEL" "$1" "$2" "$3"
}

# wait_pixel X Y RRGGBB SECONDS [NAME]: polls screenshots until the pixel has the colour. A button's
# fill counts with the keyboard focus too (a screen focuses its forward button as it appears): the
# focus fill of #3F51B5 is #5766BE, of #646464 one eighth towards white.
wait_pixel() {
  local deadline=$((SECONDS + $4)) f got="" also=""
  case "$3" in 3F51B5) also="5766BE" ;; 646464) also="777777 787878" ;; esac
  while ((SECONDS < deadline)); do
    f=$(shot "${5:-poll}")
    got=$(pixel "$f" "$1" "$2")
    [ "$got" = "$3" ] && return 0
    for a in $also; do [ "$got" = "$a" ] && return 0; done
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

# ---- Compositors, which refuse root ----------------------------------------------------------------
# as_user COMMAND...: as `nobody`, with a clean environment of its own and RUNTIME (a folder `nobody`
# owns) as its home and runtime folder.
as_user() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$RUNTIME" XDG_RUNTIME_DIR="$RUNTIME" LANG=C.UTF-8 "$@"
}
# as_user_exec CMD...: as as_user, in place of the shell it runs in: a background job started as
# (as_user_exec CMD) & has the program's own PID, so the clean-up's kill reaches the program itself and
# nothing of the test outlives it (a left-over holding the test's output keeps ctest waiting).
as_user_exec() {
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$RUNTIME" XDG_RUNTIME_DIR="$RUNTIME" LANG=C.UTF-8 "$@"
}

# ---- The simulated receiver ----------------------------------------------------------------------
# sim_start FIRST LAST [quennick-devsim options...]: starts the simulator with its link at the first
# free /dev/<SIM_NAME><N> for N from FIRST to LAST (SIM_NAME defaults to ttyUSB; an adapter whose
# driver names it otherwise, SIM_NAME=ttyCH343USB); sets PORT, SIM_PID and SIM_DIR (its output and
# image.bin, written when it stops).
PORT="" SIM_PID="" SIM_DIR=""
sim_start() {
  local first=$1 last=$2 n deadline base="${SIM_NAME:-ttyUSB}"
  shift 2
  : "${BUILD:?BUILD must name the build folder}"
  local devsim="$BUILD/tools/devsim/quennick-devsim"
  [ -x "$devsim" ] || fail "no simulator at $devsim"
  PORT=""
  for ((n = first; n <= last; n++)); do
    if [ ! -e "/dev/$base$n" ] && [ ! -L "/dev/$base$n" ]; then
      PORT="/dev/$base$n"
      break
    fi
  done
  [ -n "$PORT" ] || fail "no free /dev/$base$first to /dev/$base$last"
  SIM_DIR=$(mktemp -d)
  CLEANUP_FILES+=("$PORT" "$SIM_DIR")
  "$devsim" --link "$PORT" --image-out "$SIM_DIR/image.bin" "$@" >"$SIM_DIR/out" 2>"$SIM_DIR/err" 9>&- &
  SIM_PID=$!
  CLEANUP_PIDS+=("$SIM_PID")
  deadline=$((SECONDS + 10))
  until [ -s "$SIM_DIR/out" ] && [ -L "$PORT" ]; do
    ((SECONDS < deadline)) || fail "the simulator did not start: $(cat "$SIM_DIR/err")"
    sleep 0.05
  done
}

# sim_stop: stops the simulator, which then writes its flash image to $SIM_DIR/image.bin.
sim_stop() {
  kill -TERM "$SIM_PID"
  local deadline=$((SECONDS + 10))
  while kill -0 "$SIM_PID" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the simulator did not stop"
    sleep 0.05
  done
}

# make_firmware [make-firmware options...] SIZE FILE: an application image the receiver would start,
# from the generator the C++ tests use (--project NAME, --version TEXT, --chip ID, --seed N).
make_firmware() {
  : "${BUILD:?BUILD must name the build folder}"
  "${MAKE_FIRMWARE:-$BUILD/tests/support/make-firmware}" "$@" || fail "make-firmware $* failed"
}

# flash_holds FILE: whether the simulator's flash image holds FILE at 0x10000, bit for bit.
flash_holds() {
  cmp -s <(tail -c +65537 "$SIM_DIR/image.bin" | head -c "$(stat -c %s "$1")") "$1"
}

# ---- Reading the screen --------------------------------------------------------------------------
# is_colour FILE X Y C1 [C2...]: whether the pixel has one of the colours.
is_colour() {
  local got c
  got=$(pixel "$1" "$2" "$3")
  shift 3
  for c in "$@"; do [ "$got" = "$c" ] && return 0; done
  return 1
}

# wait_for SECONDS NAME CONDITION...: screenshots into NAME until CONDITION (a command given the
# screenshot's path as its last argument) holds; fails the test when it does not in time.
wait_for() {
  local seconds=$1 deadline=$((SECONDS + $1)) name=$2 f
  shift 2
  while ((SECONDS < deadline)); do
    f=$(shot "$name")
    "$@" "$f" && return 0
    sleep 0.1
  done
  fail "waited $seconds s for: $* (see $f)"
}

# ---- Where things are at 800 × 600 (dp = px at scale 1) -------------------------------------------
NEXT_XY=(765 567)      # "Next >", "Retry" and "Close", bottom right
BACK_XY=(20 560)       # "< Back" and "Flash Another", bottom left
TRIGGER_XY=(100 112)   # the port dropdown's trigger
ROW0_Y=143 ROW_H=32    # the open port list: the first row's centre, the rows' pitch
LIST_X0=16             # the port list's left edge, its trigger's and its list's
BAR_Y=110              # the middle of the progress bar
BLUE=3F51B5 TRACK=C8C8C8 DROPDOWN=CFCFCF
FOCUSED=5766BE         # a blue button with the keyboard focus (a screen focuses its forward button)

# serial_devices: the names in /dev that the program lists as serial devices, unfiltered: terminal
# devices with hardware behind them, and links straight in /dev that lead to a terminal (a pty slave
# or one of the kernel's terminal devices), not through /proc.
serial_devices() {
  local e target
  for e in /dev/*; do
    e=${e#/dev/}
    [ -c "/dev/$e" ] || continue
    if [ -L "/dev/$e" ]; then
      case "$(readlink "/dev/$e")" in /proc/*) continue ;; esac
      target=$(readlink -f "/dev/$e")
      case "$target" in /dev/pts/[0-9]*) echo "$e"; continue ;; esac
      [ -e "/sys/class/tty/${target##*/}" ] && echo "$e"
    elif [ -e "/sys/class/tty/$e/device" ] && [ "$(cat "/sys/class/tty/$e/type" 2>/dev/null)" != 0 ]; then
      echo "$e"
    fi
  done
}

# port_index: the index of $PORT in the dropdown: the machine's USB serial devices in name order.
port_index() {
  local i=0 name
  while read -r name; do
    [ "/dev/$name" = "$PORT" ] && { echo "$i"; return 0; }
    i=$((i + 1))
  done < <(serial_devices | while read -r e; do
    case "$(printf '%s' "/dev/$e" | tr 'A-Z' 'a-z')" in *usb* | *ttyacm*) echo "$e" ;; esac
  done | LC_ALL=C sort)
  echo -1
}

# two_receivers: two simulated receivers at a real line's pace, the first two USB serial devices of
# the port list; the first is FIRST (with FIRST_DIR, FIRST_PID), the second PORT (SIM_DIR, SIM_PID).
two_receivers() {
  sim_start 81 89 --line-model --erase-ms 1 --write-ms 0
  FIRST=$PORT FIRST_DIR=$SIM_DIR FIRST_PID=$SIM_PID
  sim_start 81 89 --line-model --erase-ms 1 --write-ms 0
  local first_idx second_idx
  first_idx=$(PORT=$FIRST port_index)
  second_idx=$(port_index)
  [ "$first_idx" = 0 ] && [ "$second_idx" = 1 ] ||
    fail "the simulated receivers are not the first two USB serial devices ($first_idx, $second_idx)"
}

# list_open FILE: whether the port list is open: its left border runs beside the first row, where the
# closed list leaves the page's white.
list_open() { is_colour "$1" "$LIST_X0" $ROW0_Y 000000; }
list_closed() { ! list_open "$1"; }

# choose_port: opens the port list and clicks $PORT's row; returns once the list has closed, that is
# once the click on the row was taken (a click on a row chooses it and closes the list).
choose_port() {
  local idx
  idx=$(port_index)
  [ "$idx" -ge 0 ] && [ "$idx" -le 5 ] || fail "cannot pick $PORT from the port list (index $idx)"
  click "${TRIGGER_XY[@]}"
  wait_for 10 choose-port-open list_open
  click "${TRIGGER_XY[0]}" $((ROW0_Y + idx * ROW_H))
  wait_for 10 choose-port-closed list_closed
}

# Screens told apart by their pixels.
on_config() { is_colour "$1" "${TRIGGER_XY[0]}" 100 $DROPDOWN; }
upload_failed() { is_colour "$1" "${BACK_XY[@]}" $BLUE && is_colour "$1" 40 $BAR_Y $BLUE $TRACK; }
upload_running() { is_colour "$1" 40 $BAR_Y $BLUE $TRACK && ! is_colour "$1" "${BACK_XY[@]}" $BLUE; }
on_completion() { ! is_colour "$1" 20 $BAR_Y $BLUE $TRACK && ! is_colour "$1" 780 $BAR_Y $BLUE $TRACK && is_colour "$1" "${BACK_XY[@]}" $BLUE $FOCUSED && ! on_config "$1"; }
