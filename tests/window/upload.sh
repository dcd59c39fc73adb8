#!/usr/bin/env bash
# The upload from the window: the simulated receiver linked under a /dev/ttyUSB name, a firmware file
# in the working directory, the real program clicked from the splash screen to the completion
# screen. Closing the window during an upload ends the program at once with status 0. The first
# whole attempt fails at a block, "Retry" succeeds, and the flash image written by the simulator holds
# the file at 0x10000 bit for bit. Screenshots of the failed and the running upload are kept.
source "$(dirname "$0")/lib.sh"
: "${BUILD:?BUILD must name the build folder}"
DEVSIM="$BUILD/tools/devsim/quennick-devsim"
[ -x "$DEVSIM" ] || fail "no simulator at $DEVSIM"

FAIL_BLOCK=100
SIZE=900000

# Where things are at 800 × 600 (dp = px under Xvfb).
NEXT_X=765 NEXT_Y=567          # "Next >" and "Retry", bottom right
BACK_X=20 BACK_Y=560           # inside "< Back", bottom left (also "Flash Another")
TRIGGER_X=100 TRIGGER_Y=112    # the port dropdown's trigger
ROW0_Y=143 ROW_H=32            # the first option row's centre, the rows' pitch
BAR_Y=110                      # the middle of the progress bar
BLUE=3F51B5 TRACK=C8C8C8

WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
head -c "$SIZE" /dev/urandom >"$WORK/firmware.bin"

# A free name for the simulator's link.
PORT=""
for n in 50 51 52 53 54 55 56 57 58 59; do
  if [ ! -e "/dev/ttyUSB$n" ] && [ ! -L "/dev/ttyUSB$n" ]; then
    PORT="/dev/ttyUSB$n"
    break
  fi
done
[ -n "$PORT" ] || fail "no free /dev/ttyUSB50-59"
CLEANUP_FILES+=("$PORT")

# The simulator at the line's pace (short erase and write times), failing block FAIL_BLOCK once.
"$DEVSIM" --link "$PORT" --image-out "$WORK/image.bin" --line-model --erase-ms 2 --write-ms 1 \
  --fail-block "$FAIL_BLOCK" --faults-once >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
CLEANUP_PIDS+=("$SIM_PID")
deadline=$((SECONDS + 10))
until [ -s "$WORK/sim.out" ] && [ -L "$PORT" ]; do
  ((SECONDS < deadline)) || fail "the simulator did not start: $(cat "$WORK/sim.err")"
  sleep 0.05
done

# The index the port will have in the dropdown: the USB serial devices of /dev in byte order.
port_index() {
  local i=0 name
  while read -r name; do
    [ "/dev/$name" = "$PORT" ] && { echo "$i"; return 0; }
    i=$((i + 1))
  done < <(cd /dev && for e in tty* rfcomm* cu.*; do
    [ -c "$e" ] || continue
    lower=$(printf '%s' "/dev/$e" | tr 'A-Z' 'a-z')
    case "$lower" in *usb* | *ttyacm*) echo "$e" ;; esac
  done | LC_ALL=C sort)
  echo -1
}

# is_colour FILE X Y C1 [C2...]: whether the pixel has one of the colours.
is_colour() {
  local got c
  got=$(pixel "$1" "$2" "$3")
  shift 3
  for c in "$@"; do [ "$got" = "$c" ] && return 0; done
  return 1
}

# wait_for SECONDS NAME CONDITION...: screenshots into NAME until the condition (a command taking the
# screenshot's path as its first argument) holds.
wait_for() {
  local deadline=$((SECONDS + $1)) name=$2 f
  shift 2
  while ((SECONDS < deadline)); do
    f=$(shot "$name")
    "$@" "$f" && return 0
    sleep 0.1
  done
  return 1
}

# to_upload: from the splash screen through the configuration screen, with our port chosen, to the
# upload screen.
to_upload() {
  local idx
  click $NEXT_X $NEXT_Y
  sleep 0.3
  click $NEXT_X $NEXT_Y
  wait_pixel $TRIGGER_X 100 CFCFCF 10 upload-config # the dropdown's grey trigger
  idx=$(port_index)
  [ "$idx" -ge 0 ] && [ "$idx" -le 5 ] || fail "cannot pick $PORT from the port list (index $idx)"
  click $TRIGGER_X $TRIGGER_Y
  sleep 0.3
  click $TRIGGER_X $((ROW0_Y + idx * ROW_H))
  sleep 0.3
  click $NEXT_X $NEXT_Y
  wait_pixel 20 $BAR_Y $TRACK 10 upload-start
}

xvfb_start

# An upload still running when the window is closed does not hold the exit back.
app_start "$WORK"
to_upload
close_window
wait_exit 5
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window during an upload"

# The whole road. The simulator takes the new connection as a reset and starts over.
app_start "$WORK"
to_upload

# The first attempt fails at block FAIL_BLOCK: "< Back" and "Retry" appear, the bar stands at about
# FAIL_BLOCK of 879 blocks (11%).
failed() { is_colour "$1" $BACK_X $BACK_Y $BLUE && is_colour "$1" 40 $BAR_Y $BLUE && is_colour "$1" 200 $BAR_Y $TRACK; }
wait_for 60 upload-failed failed || fail "no failed upload screen (see upload-failed.png)"
echo "failed upload: $ARTIFACTS/upload-failed.png"

# "Retry": the bar starts over; a screenshot while it is past a quarter and not yet full.
click $NEXT_X $NEXT_Y
midway() { is_colour "$1" 200 $BAR_Y $BLUE && is_colour "$1" 780 $BAR_Y $TRACK && ! is_colour "$1" $BACK_X $BACK_Y $BLUE; }
wait_for 60 upload-midway midway || fail "no upload screen mid-way (see upload-midway.png)"
echo "upload mid-way: $ARTIFACTS/upload-midway.png"

# The completion screen: the bar is gone and "Flash Another" stands at the bottom left.
complete() { ! is_colour "$1" 20 $BAR_Y $BLUE $TRACK && ! is_colour "$1" 780 $BAR_Y $BLUE $TRACK && is_colour "$1" $BACK_X $BACK_Y $BLUE; }
wait_for 90 upload-complete complete || fail "no completion screen (see upload-complete.png)"

close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"

# The simulator writes its flash image when it is stopped.
kill -TERM "$SIM_PID"
deadline=$((SECONDS + 20))
while kill -0 "$SIM_PID" 2>/dev/null; do
  ((SECONDS < deadline)) || fail "the simulator did not stop"
  sleep 0.05
done
[ -s "$WORK/image.bin" ] || fail "no flash image: $(cat "$WORK/sim.err")"
cmp -s -i $((0x10000)):0 -n "$SIZE" "$WORK/image.bin" "$WORK/firmware.bin" ||
  fail "the flash image at 0x10000 differs from the file"
echo "upload window test passed"
