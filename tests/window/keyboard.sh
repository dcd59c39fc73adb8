#!/usr/bin/env bash
# The whole wizard by keyboard alone, with two simulated receivers: Return on the splash and the
# instructions screens (each appears with "Next >" focused), Tab round to the port list, Down to the
# second receiver, Shift+Tab back to "Next >", Return; the upload flashes the second receiver and
# leaves the first untouched. Screenshots: keyboard-*.png (the focus ring on each focused control).
source "$(dirname "$0")/lib.sh"

WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
make_firmware 850000 "$WORK/firmware.bin"

xvfb_start
sim_start 81 89 --line-model --erase-ms 1 --write-ms 0
FIRST=$PORT FIRST_DIR=$SIM_DIR FIRST_PID=$SIM_PID
sim_start 81 89 --line-model --erase-ms 1 --write-ms 0
first_idx=$(PORT=$FIRST port_index)
second_idx=$(port_index)
[ "$first_idx" = 0 ] && [ "$second_idx" = 1 ] ||
  fail "the simulated receivers are not the first two USB serial devices ($first_idx, $second_idx)"

app_start "$WORK"
xdotool mousemove --window "$WID" 400 300   # the pointer over the window gives it the keyboard
wait_pixel 776 556 5766BE 10 keyboard-splash   # "Next >" focused: the focus fill
shot keyboard-splash >/dev/null
xdotool key Return
sleep 0.3
shot keyboard-instructions >/dev/null
xdotool key Return
wait_for 10 keyboard-configuration on_config
wait_pixel 776 556 5766BE 10 keyboard-configuration   # ready and focused: the first port and the file chosen

# From "Next >", Tab wraps round to the port list; Down chooses the second receiver.
xdotool key Tab
sleep 0.3
xdotool key Down
sleep 0.3
f=$(shot keyboard-second-port)
is_colour "$f" 13 112 $BLUE || fail "no focus ring left of the port list (see $f)"
xdotool key shift+Tab
sleep 0.3
shot keyboard-next-focused >/dev/null
xdotool key Return
wait_for 30 keyboard-upload upload_running
wait_for 120 keyboard-completion on_completion
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"
sim_stop
flash_holds "$WORK/firmware.bin" || fail "the second receiver does not hold the firmware"
SIM_PID=$FIRST_PID SIM_DIR=$FIRST_DIR
sim_stop
! flash_holds "$WORK/firmware.bin" || fail "the first receiver was flashed"
echo "keyboard window test passed"
