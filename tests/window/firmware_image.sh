#!/usr/bin/env bash
# The firmware judged as the receiver's bootloader will judge it, from the window: 900 KB of random
# bytes named firmware.bin leave "Next >" grey under "✗ Not a firmware image for the receiver", and so
# does a merged image under its own verdict; the path edited back to the same name once a good image
# lies there makes it blue. That file damaged
# after it was judged (one bit, as a worn USB stick does) ends on the failure screen with "Retry",
# and nothing is erased. Screenshots: firmware-image-*.png.
source "$(dirname "$0")/lib.sh"

WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
head -c 900000 /dev/urandom >"$WORK/firmware.bin"
printf '\x00' | dd of="$WORK/firmware.bin" bs=1 count=1 conv=notrunc status=none  # never the magic by chance

NEXT_FILL=(776 556)       # a pixel of "Next >"'s fill, clear of its label and corners
EDITOR_END=(600 203)      # inside the path editor, right of the path's end
EDITOR_RING=(13 203)      # the focus ring left of the path field, there while the field has the keyboard

# edit_path_again: the path field clicked, and once it has the keyboard (its ring drawn: typed text then
# reaches it) the path's last character taken off and typed again, so the file is judged afresh.
edit_path_again() {
  click "${EDITOR_END[@]}"
  wait_pixel "${EDITOR_RING[@]}" $BLUE 10 firmware-image-editing
  xdotool key End BackSpace
  xdotool type n
}

sim_start 70 79 --line-model --erase-ms 1 --write-ms 0
xvfb_start
app_start "$WORK"
click "${NEXT_XY[@]}"
wait_pixel "${BACK_XY[@]}" $BLUE 10 firmware-image-instructions   # "< Back": the instructions screen
click "${NEXT_XY[@]}"
wait_for 10 firmware-image-poll on_config
choose_port
xdotool mousemove --window "$WID" 400 330  # off every button, so "Next >" shows its resting fill
wait_pixel "${NEXT_FILL[@]}" 646464 10 firmware-image-random-bytes
echo "random bytes: $ARTIFACTS/firmware-image-random-bytes.png"
# The click on the grey "Next >", then the pointer over "< Back": the frame that shows "< Back" hovered
# comes after the one that handled the click, so it shows whatever screen the click led to.
click "${NEXT_XY[@]}"
xdotool mousemove --window "$WID" "${BACK_XY[@]}"
back_hovered() { is_colour "$1" "${BACK_XY[@]}" $FOCUSED; }
wait_for 10 firmware-image-after-next back_hovered
on_config "$ARTIFACTS/firmware-image-after-next.png" ||
  fail "\"Next >\" left the configuration screen with a file the receiver would not start"

# A build folder's merged image under that name (bootloader, partition table, application): still
# grey, under its own verdict. The path edited (one character off and on again) judges it.
make_firmware --merged-for 0x1000 1000000 "$WORK/firmware.bin"
edit_path_again
xdotool mousemove --window "$WID" 400 330
# Its verdict reaches further right than the random bytes' one: wait for ink at its end.
deadline=$((SECONDS + 10))
until [ "$(pixel "$(shot firmware-image-merged)" 605 230)" != FFFFFF ]; do
  ((SECONDS < deadline)) || fail "no merged-image verdict under the path after 10 s"
  sleep 0.1
done
wait_pixel "${NEXT_FILL[@]}" 646464 10 firmware-image-merged
echo "a merged image: $ARTIFACTS/firmware-image-merged.png"

# A good image under the same name, judged the same way.
make_firmware --project quennick-receiver --version 2.4.1 1000000 "$WORK/firmware.bin"
edit_path_again
xdotool mousemove --window "$WID" 400 330
wait_pixel "${NEXT_FILL[@]}" $BLUE 10 firmware-image-good
echo "a good image: $ARTIFACTS/firmware-image-good.png"

# One bit flipped in a segment after the judgement: the upload reads it, refuses it before the erase.
byte=$(od -An -tu1 -j500000 -N1 "$WORK/firmware.bin" | tr -d ' ')
printf "\\$(printf %03o $((byte ^ 0x10)))" | dd of="$WORK/firmware.bin" bs=1 seek=500000 count=1 conv=notrunc status=none
click "${NEXT_XY[@]}"
wait_for 30 firmware-image-damaged upload_failed
echo "damaged after it was judged: $ARTIFACTS/firmware-image-damaged.png"
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"
sim_stop
grep -q ' 0 erases, 0 blocks written' "$SIM_DIR/err" || fail "something was erased or written: $(cat "$SIM_DIR/err")"
echo "firmware image window test passed"
