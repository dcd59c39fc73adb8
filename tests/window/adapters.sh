#!/usr/bin/env bash
# Adapters whose drivers name them otherwise than ttyUSB: the simulated receiver linked as
# /dev/ttyCH343USB7 is listed, preselected and flashed; a link /dev/ttyUSBnull to /dev/null (a
# character device with "usb" in its name, but no terminal) is not offered. The firmware lies deep in
# folders with dots in their names, so the path fills the editor. Screenshots: adapters-*.png.
source "$(dirname "$0")/lib.sh"

WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
DEEP="$WORK/receivers.quennick.field-kit/builds.2026-12-15/release.candidate.three/my.firmware.images"
mkdir -p "$DEEP"
make_firmware 850000 "$DEEP/my.firmware.bin"

ln -s /dev/null /dev/ttyUSBnull || fail "/dev/ttyUSBnull is taken"
CLEANUP_FILES+=(/dev/ttyUSBnull)
xvfb_start
SIM_NAME=ttyCH343USB sim_start 7 9 --line-model --erase-ms 1 --write-ms 0
idx=$(port_index)
[ "$idx" = 0 ] || fail "$PORT is not the first USB serial device here (index $idx): another adapter is plugged in"

app_start "$DEEP"
click "${NEXT_XY[@]}"
sleep 0.3
click "${NEXT_XY[@]}"
wait_for 10 adapters-configuration on_config
xdotool mousemove --window "$WID" 400 330
wait_pixel 776 556 $BLUE 10 adapters-configuration   # "Next >" ready: the port and the file chosen

# The open list holds one row: its right border runs down beside the first row and ends there.
click "${TRIGGER_XY[@]}"
wait_pixel 600 $ROW0_Y E6E6FA 10 adapters-list
f=$(shot adapters-list)
border=$(convert "$f" -crop 400x1+400+$ROW0_Y +repage txt:- | awk -F'[,:]' '/#000000/ {x = $1} END {print x + 400}')
((border > 400)) || fail "no right border of the open list on row $ROW0_Y (see $f)"
is_colour "$f" "$border" $((ROW0_Y + ROW_H)) FFFFFF || fail "the list has a second row: /dev/ttyUSBnull is offered (see $f)"
click "${TRIGGER_XY[@]}"
wait_pixel 600 $ROW0_Y FFFFFF 10 adapters-poll

click "${NEXT_XY[@]}"
wait_for 30 adapters-upload upload_running
wait_for 120 adapters-completion on_completion
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"
sim_stop
flash_holds "$DEEP/my.firmware.bin" || fail "the flash image does not hold the firmware at 0x10000"
echo "adapters window test passed"
