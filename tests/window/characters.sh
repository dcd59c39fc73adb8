#!/usr/bin/env bash
# A firmware under a folder with Chinese and accented names: the configuration screen's editor draws
# those characters (its pixels differ from the same path with "?" in their place, which is what a
# missing glyph looks like), and the upload of that file flashes it. A folder named with emoji, one of
# them (U+231A) found only in the colour-emoji face that most desktops install, a face of bitmaps the
# text cannot be drawn with: each emoji draws as "�" and the program goes on. Screenshots:
# characters-*.png.
source "$(dirname "$0")/lib.sh"

WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
named="$WORK/固件-été"
marks="$WORK/??-été"
emoji="$WORK/⌚📁"
replaced="$WORK/��"
mkdir "$named" "$marks" "$emoji" "$replaced"
make_firmware 900000 "$named/firmware.bin"
for d in "$marks" "$emoji" "$replaced"; do cp "$named/firmware.bin" "$d/firmware.bin"; done
fc-list : file | grep NotoColorEmoji >/dev/null || fail "no colour-emoji face: scripts/setup installs fonts-noto-color-emoji"

# editor_sig FILE: a digest of the file section's editor line (at scale 1).
editor_sig() {
  convert "$1" -crop 800x40+0+180 +repage -format '%#' info:
}

to_config() {
  click "${NEXT_XY[@]}"
  wait_pixel "${BACK_XY[@]}" $BLUE 10 "$1"   # "< Back": the instructions screen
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

app_start "$replaced"
to_config characters-replacement
replaced_sig=$(editor_sig "$ARTIFACTS/characters-replacement.png")
close_window
wait_exit 10

app_start "$emoji"
to_config characters-emoji
[ "$(editor_sig "$ARTIFACTS/characters-emoji.png")" = "$replaced_sig" ] ||
  fail "the emoji are not drawn as \"�\" (see $ARTIFACTS/characters-emoji.png and characters-replacement.png)"
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC with emoji in the path: $(cat "$UPLOADER_STDERR")"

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
