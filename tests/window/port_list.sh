#!/usr/bin/env bash
# The port list opened with the mouse owns the keyboard. Two simulated receivers, the first shown and
# "Next >" focused; a click opens the list, Down moves to the second receiver and Return chooses it
# there (it never presses "Next >" for the first). "Next >" then flashes the second receiver and leaves
# the first untouched. Screenshots: port-list-*.png.
source "$(dirname "$0")/lib.sh"

WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
make_firmware 850000 "$WORK/firmware.bin"

xvfb_start
two_receivers

app_start "$WORK"
click "${NEXT_XY[@]}"
wait_pixel "${BACK_XY[@]}" $BLUE 10 port-list-instructions   # "< Back": the instructions screen
click "${NEXT_XY[@]}"
wait_for 10 port-list-configuration on_config
wait_pixel 776 556 $FOCUSED 10 port-list-configuration   # ready, "Next >" focused: the first receiver chosen

# The second row is drawn at rest (white) while the highlight is on the first, and in #F5F5F5 once
# Down has moved the highlight there.
row1_at_rest() { list_open "$1" && is_colour "$1" 600 $((ROW0_Y + ROW_H)) FFFFFF; }
row1_highlighted() { list_open "$1" && is_colour "$1" 600 $((ROW0_Y + ROW_H)) F5F5F5; }
click "${TRIGGER_XY[@]}"
xdotool mousemove --window "$WID" 400 500   # off the list: no row shows the pointer's hover
wait_for 10 port-list-open row1_at_rest
xdotool key Down
wait_for 10 port-list-down row1_highlighted
xdotool key Return
wait_for 10 port-list-chosen list_closed
# Still on this screen: Return chose in the list and pressed nothing else.
f=$(shot port-list-chosen)
on_config "$f" || fail "Return left the configuration screen (see $f)"

click "${NEXT_XY[@]}"
wait_for 30 port-list-upload upload_running
wait_for 120 port-list-completion on_completion
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"
sim_stop
flash_holds "$WORK/firmware.bin" || fail "the second receiver, chosen with Down and Return, does not hold the firmware"
SIM_PID=$FIRST_PID SIM_DIR=$FIRST_DIR
sim_stop
! flash_holds "$WORK/firmware.bin" || fail "the first receiver was flashed"
echo "port list window test passed"
