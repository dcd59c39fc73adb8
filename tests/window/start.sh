#!/usr/bin/env bash
# The receiver's start from the window: a firmware that crashes as it starts ends the attempt on the
# failure screen (the bar full: the image was written and verified), with "Retry"; the receiver's
# crash line and the advice are in the log (screenshot start-crash.png). A receiver whose firmware
# starts then reaches the completion screen.
source "$(dirname "$0")/lib.sh"
# Real starts: the receiver's start-up time, and the wizard's second of listening after the block.
unset QUENNICK_DEVSIM_INSTANT_START QUENNICK_START_SETTLE

WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
make_firmware 838860 "$WORK/firmware.bin"

sim_start 60 69 --start panic
CRASHING_PORT=$PORT

xvfb_start
app_start "$WORK"
click "${NEXT_XY[@]}"
wait_pixel "${BACK_XY[@]}" $BLUE 10 start-instructions   # "< Back": the instructions screen
click "${NEXT_XY[@]}"
wait_for 10 start-config on_config
choose_port
click "${NEXT_XY[@]}"

crashed() { upload_failed "$1" && is_colour "$1" 780 $BAR_Y $BLUE; }
wait_for 90 start-crash crashed
echo "firmware crashing at start: $ARTIFACTS/start-crash.png"

# The same port, now a receiver whose firmware starts: "Retry" completes.
sim_stop
sim_start 60 69
[ "$PORT" = "$CRASHING_PORT" ] || fail "the receiver came back as $PORT, not $CRASHING_PORT"
click "${NEXT_XY[@]}"
wait_for 90 start-complete on_completion

close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"
sim_stop
flash_holds "$WORK/firmware.bin" || fail "the flash image at 0x10000 differs from the file"
echo "start window test passed"
