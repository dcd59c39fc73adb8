#!/usr/bin/env bash
# The upload from the window: the simulated receiver linked under a /dev/ttyUSB name, a firmware file
# in the working directory, the real program clicked from the splash screen to the completion
# screen. Closing the window during an upload ends the program at once with status 0. The first
# whole attempt fails at a block, "Retry" succeeds, and the flash image written by the simulator holds
# the file at 0x10000 bit for bit. Screenshots of the failed and the running upload are kept.
source "$(dirname "$0")/lib.sh"

FAIL_BLOCK=100 # of 879

WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
make_firmware 900000 "$WORK/firmware.bin"

# At the line's pace (short erase and write times), failing block FAIL_BLOCK once: the reset of the
# next attempt clears the fault.
sim_start 50 59 --line-model --erase-ms 2 --write-ms 1 --fail-block "$FAIL_BLOCK" --faults-once

# to_upload: from the splash screen through the configuration screen, with our port chosen, to the
# upload screen.
to_upload() {
  click "${NEXT_XY[@]}"
  sleep 0.3
  click "${NEXT_XY[@]}"
  wait_for 10 upload-config on_config
  choose_port
  click "${NEXT_XY[@]}"
  wait_for 10 upload-start upload_running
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

# The first attempt fails at block FAIL_BLOCK: "< Back" and "Retry" appear, and the bar stands where
# the attempt stopped (11%).
stopped_early() { upload_failed "$1" && is_colour "$1" 40 $BAR_Y $BLUE && is_colour "$1" 200 $BAR_Y $TRACK; }
wait_for 60 upload-failed stopped_early
echo "failed upload: $ARTIFACTS/upload-failed.png"

# "Retry": the bar starts over; a screenshot while it is past a quarter and not yet full.
click "${NEXT_XY[@]}"
midway() { upload_running "$1" && is_colour "$1" 200 $BAR_Y $BLUE && is_colour "$1" 780 $BAR_Y $TRACK; }
wait_for 60 upload-midway midway
echo "upload mid-way: $ARTIFACTS/upload-midway.png"

wait_for 90 upload-complete on_completion

close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"

sim_stop
[ -s "$SIM_DIR/image.bin" ] || fail "no flash image: $(cat "$SIM_DIR/err")"
flash_holds "$WORK/firmware.bin" || fail "the flash image at 0x10000 differs from the file"
echo "upload window test passed"
