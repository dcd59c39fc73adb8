#!/usr/bin/env bash
# A firmware under a folder with Chinese and accented names: the configuration screen's editor draws
# those characters (its pixels differ from the same path with "?" in their place, which is what a
# missing glyph looks like), and the upload of that file flashes it. Screenshots: characters-*.png.
source "$(dirname "$0")/lib.sh"

WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
named="$WORK/固件-été"
marks="$WORK/??-été"
mkdir "$named" "$marks"
make_firmware 900000 "$named/firmware.bin"
cp "$named/firmware.bin" "$marks/firmware.bin"

# editor_sig FILE: a digest of the file section's editor line (at scale 1).
editor_sig() {
  convert "$1" -crop 800x40+0+180 +repage -format '%#' info:
}

to_config() {
  click "${NEXT_XY[@]}"
  sleep 0.3
  click "${NEXT_XY[@]}"
  wait_for 10 "$1" on_config
}

sim_start 70 79 --line-model --erase-ms 1 --write-ms 0
xvfb_start

app_start "$marks"
to_config characters-question-marks
marks_sig=$(editor_sig "$ARTIFACTS/characters-question-marks.png")
close_window
wait_exit 10

app_start "$named"
to_config characters-config
[ "$(editor_sig "$ARTIFACTS/characters-config.png")" != "$marks_sig" ] ||
  fail "the editor draws the folder's characters as \"?\" (see $ARTIFACTS/characters-config.png)"
echo "the path in the editor: $ARTIFACTS/characters-config.png"

choose_port
click "${NEXT_XY[@]}"
wait_for 30 characters-upload upload_running
wait_for 120 characters-complete on_completion
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"
sim_stop
[ -s "$SIM_DIR/image.bin" ] || fail "no flash image: $(cat "$SIM_DIR/err")"
flash_holds "$named/firmware.bin" || fail "the flash image at 0x10000 differs from the file"
echo "characters window test passed"
