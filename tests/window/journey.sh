#!/usr/bin/env bash
# The whole path as a user walks it, against the simulated receiver: splash → instructions →
# configuration → upload → completion → "Flash Another" → a second upload → "Close"; a failure →
# "< Back" → configuration → forward again, succeeding; and the window closed in the middle of an
# upload, which ends the program with status 0. (A failure → "Retry" → success is upload.sh.)
# The receiver holds quennick-receiver 2.3.0 at first and is written with 2.4.1: the upload log names
# what it ran, the completion screen the change. Screenshots of every screen are kept under
# build/artifacts as journey-*.png.
source "$(dirname "$0")/lib.sh"

WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
make_firmware --version 2.4.1 850000 "$WORK/first.bin"
make_firmware --version 2.3.0 --seed 2 850000 "$WORK/held.bin.old"
xvfb_start

# 1. Two good uploads in one run of the program; "Close" ends it with status 0. The receiver is
# listened to before the loader.
sim_start 60 69 --line-model --erase-ms 1 --write-ms 0 --application "$WORK/held.bin.old"
export QUENNICK_BEFORE_WAIT=1.5
app_start "$WORK"
export QUENNICK_BEFORE_WAIT=0
shot journey-1-splash >/dev/null
click "${NEXT_XY[@]}"
sleep 0.3
shot journey-2-instructions >/dev/null
click "${NEXT_XY[@]}"
wait_for 10 journey-3-configuration on_config
choose_port
click "${NEXT_XY[@]}"
wait_for 30 journey-4-upload upload_running
wait_for 120 journey-5-completion on_completion
# A second firmware for the next receiver: the newest .bin is not picked again (the automatic choice
# runs once), so the same file goes in a second time.
click "${BACK_XY[@]}"                       # "Flash Another"
wait_for 10 journey-6-configuration-again on_config
click "${NEXT_XY[@]}"
wait_for 30 journey-7-second-upload upload_running
wait_for 120 journey-8-second-completion on_completion
click "${NEXT_XY[@]}"                       # "Close"
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after \"Close\""
sim_stop
flash_holds "$WORK/first.bin" || fail "the flash image does not hold the firmware at 0x10000"

# 2. A failure, "< Back", forward again: the next attempt succeeds.
sim_start 60 69 --fail-block 40 --error 0x08 --faults-once
app_start "$WORK"
click "${NEXT_XY[@]}"
sleep 0.3
click "${NEXT_XY[@]}"
wait_for 10 journey-9-configuration on_config
choose_port
click "${NEXT_XY[@]}"
wait_for 60 journey-10-failed upload_failed
click "${BACK_XY[@]}"                       # "< Back"
wait_for 10 journey-11-back-to-configuration on_config
click "${NEXT_XY[@]}"
wait_for 120 journey-12-completion-after-back on_completion
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"
sim_stop
flash_holds "$WORK/first.bin" || fail "the flash image does not hold the firmware after going back"

# 3. Closing the window in the middle of an upload ends the program at once with status 0.
sim_start 60 69 --line-model
app_start "$WORK"
click "${NEXT_XY[@]}"
sleep 0.3
click "${NEXT_XY[@]}"
wait_for 10 journey-13-configuration on_config
choose_port
click "${NEXT_XY[@]}"
wait_for 60 journey-14-upload-running upload_running
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window during an upload"
echo "journey window test passed"
