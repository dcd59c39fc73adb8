#!/usr/bin/env bash
# The upload from the window: the simulated receiver linked under a /dev/ttyUSB name, a firmware file
# in the working directory, the real program clicked from the splash screen to the completion
# screen. Closing the window during an upload ends the program at once with status 0. The first
# whole attempt fails at a block, "Retry" succeeds, and the flash image written by the simulator holds
# the file at 0x10000 bit for bit. "Copy details" after the failure and on the completion screen puts
# the attempt's details on the clipboard. Screenshots of the failed and the running upload are kept.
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

# "Copy details", in the middle between "< Back" and "Retry", puts what a support desk asks for on
# the clipboard, read here as any other program reads it.
COPY_XY=(400 567)
# clipboard_has TEXT...: polls the clipboard until it holds every TEXT.
clipboard_has() {
  local deadline=$((SECONDS + 10)) got="" t ok
  while ((SECONDS < deadline)); do
    got=$(timeout 5 xclip -o -selection clipboard 2>/dev/null || true)
    ok=1
    for t in "$@"; do [[ "$got" == *"$t"* ]] || ok=0; done
    ((ok)) && return 0
    sleep 0.1
  done
  fail "the clipboard does not hold: $* (it holds: $got)"
}
click "${COPY_XY[@]}"
clipboard_has "Result: failed: " "Port: $PORT" "File: firmware.bin" "Receiver chip: ESP32" "Log:" "  ✗ Error: "
shot upload-failed-copied >/dev/null

# "Retry": the bar starts over; a screenshot while it is past a quarter and not yet full.
click "${NEXT_XY[@]}"
midway() { upload_running "$1" && is_colour "$1" 200 $BAR_Y $BLUE && is_colour "$1" 780 $BAR_Y $TRACK; }
wait_for 60 upload-midway midway
echo "upload mid-way: $ARTIFACTS/upload-midway.png"

wait_for 90 upload-complete on_completion
click "${COPY_XY[@]}"
clipboard_has "Result: flashed" "Port: $PORT" "File SHA-256: $(sha256sum "$WORK/firmware.bin" | cut -c1-64)" "Receiver after: "
shot upload-complete-copied >/dev/null

close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"

sim_stop
[ -s "$SIM_DIR/image.bin" ] || fail "no flash image: $(cat "$SIM_DIR/err")"
flash_holds "$WORK/firmware.bin" || fail "the flash image at 0x10000 differs from the file"
echo "upload window test passed"
