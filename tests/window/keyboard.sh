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
two_receivers

app_start "$WORK"
xdotool mousemove --window "$WID" 400 300   # the pointer over the window gives it the keyboard
wait_pixel 776 556 $FOCUSED 10 keyboard-splash   # "Next >" focused: the focus fill
shot keyboard-splash >/dev/null
xdotool key Return
wait_pixel "${BACK_XY[@]}" $BLUE 10 keyboard-instructions   # "< Back": the instructions screen
wait_pixel 776 556 $FOCUSED 10 keyboard-instructions
xdotool key Return
wait_for 10 keyboard-configuration on_config
wait_pixel 776 556 $FOCUSED 10 keyboard-configuration   # ready and focused: the first port and the file chosen

# From "Next >", Tab wraps round to the port list; Down chooses the second receiver. Each key is
# handled in a frame of its own, in order, so the keys need no pause between them.
port_focused() { is_colour "$1" 13 112 $BLUE && is_colour "$1" 776 556 $BLUE; }   # ring left of the list
xdotool key Tab
wait_for 10 keyboard-port-focused port_focused
xdotool key Down
xdotool key shift+Tab
wait_pixel 776 556 $FOCUSED 10 keyboard-next-focused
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
