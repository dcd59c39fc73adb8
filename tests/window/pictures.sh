#!/usr/bin/env bash
# The picture screens in the real window: the splash screen over its photograph and the wiring
# instructions, at 800 × 600 and resized tall and wide, with "Next >" in the standard blue at the
# bottom right and the way back and forth between them. Screenshots are kept in the artifacts folder.
# (The completion screen comes after a whole upload: the upload window test reaches it; its layout is
# checked headless.)
source "$(dirname "$0")/lib.sh"

BLUE=3F51B5
# A point inside a button of the bottom row, left of its label: "Next >" at the right end of a window
# W × H is 67 dp wide, its bottom 16 dp above the window's; "< Back" starts 16 dp from the left edge.
next_x() { echo $(($1 - 79)); }
button_y() { echo $(($1 - 33)); }
BACK_X=20

# resize W H: the window at the screen's corner with that size, then a pointer away from the buttons.
resize() {
  xdotool windowmove "$WID" 0 0 windowsize "$WID" "$1" "$2"
  local deadline=$((SECONDS + 10)) w h
  while ((SECONDS < deadline)); do
    eval "$(xdotool getwindowgeometry --shell "$WID")"
    [ "$WIDTH" = "$1" ] && [ "$HEIGHT" = "$2" ] && break
    sleep 0.05
  done
  [ "$WIDTH" = "$1" ] && [ "$HEIGHT" = "$2" ] || fail "window is ${WIDTH}x${HEIGHT}, not ${1}x${2}"
  away
}

# away: the pointer off every button, so no hover colour.
away() { xdotool mousemove --window "$WID" 300 200; }

# not_white FILE X Y W H: something is drawn in that part of the screenshot (its mean is below white).
not_white() {
  local mean
  mean=$(convert "$1" -crop "${4}x${5}+${2}+${3}" +repage -colorspace Gray -format "%[fx:mean]" info:)
  awk -v m="$mean" 'BEGIN { exit !(m < 0.97) }' || fail "$1: nothing drawn in ${4}x${5}+${2}+${3} (mean $mean)"
}

# pale FILE X Y: the photograph there: not white, and light enough for black text.
pale() {
  local c
  c=$(pixel "$1" "$2" "$3")
  [ "$c" != FFFFFF ] || fail "$1: white at ($2,$3), no background"
  local r=$((16#${c:0:2})) g=$((16#${c:2:2})) b=$((16#${c:4:2}))
  (((299 * r + 587 * g + 114 * b) / 1000 >= 180)) || fail "$1: ($2,$3) is $c, too dark for a backdrop"
}

xvfb_start 1600x1200
app_start
away

# Splash at 800 × 600: the photograph behind everything, the black word mark, "Next >" in blue.
wait_pixel "$(next_x 800)" "$(button_y 600)" "$BLUE" 10 pictures-splash-800x600
f=$(shot pictures-splash-800x600)
pale "$f" 20 580
pale "$f" 400 450
not_white "$f" 0 50 800 166          # the logo
[ "$(pixel "$f" $BACK_X "$(button_y 600)")" != "$BLUE" ] || fail "a button at the bottom left of the splash screen"

# Tall: the photograph still covers the window and "Next >" follows its corner.
resize 500 800
wait_pixel "$(next_x 500)" "$(button_y 800)" "$BLUE" 10 pictures-splash-500x800
f=$(shot pictures-splash-500x800)
pale "$f" 480 700
# Short and wide: the logo spans the width and leaves too little room below it; the button stays whole
# in the corner, over what it lacks room for.
resize 1000 400
wait_pixel "$(next_x 1000)" "$(button_y 400)" "$BLUE" 10 pictures-splash-1000x400
f=$(shot pictures-splash-1000x400)
pale "$f" 990 10
not_white "$f" 0 50 1000 200          # the logo across the window

# On to the instructions at 800 × 600.
resize 800 600
wait_pixel "$(next_x 800)" "$(button_y 600)" "$BLUE" 10 pictures-splash-800x600
click "$(next_x 800)" "$(button_y 600)"
away
wait_pixel $BACK_X "$(button_y 600)" "$BLUE" 10 pictures-instructions-800x600
wait_pixel "$(next_x 800)" "$(button_y 600)" "$BLUE" 10 pictures-instructions-800x600
f=$(shot pictures-instructions-800x600)
[ "$(pixel "$f" 5 5)" = FFFFFF ] || fail "the instructions screen has a background"
[ "$(pixel "$f" 400 590)" = FFFFFF ] || fail "the instructions screen paints between its buttons"
not_white "$f" 16 100 768 400         # the diagram

for size in "500 800" "1000 400"; do
  set -- $size
  resize "$1" "$2"
  wait_pixel "$(next_x "$1")" "$(button_y "$2")" "$BLUE" 10 "pictures-instructions-${1}x${2}"
  wait_pixel $BACK_X "$(button_y "$2")" "$BLUE" 10 "pictures-instructions-${1}x${2}"
  f=$(shot "pictures-instructions-${1}x${2}")
  not_white "$f" 16 $(($2 / 3)) $(($1 - 32)) $(($2 / 4))
done

# "< Back" returns to the splash screen.
resize 800 600
click $BACK_X "$(button_y 600)"
away
wait_pixel "$(next_x 800)" "$(button_y 600)" "$BLUE" 10 pictures-back-to-splash
f=$(shot pictures-back-to-splash)
pale "$f" 20 580

close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"
echo "picture screens window test passed"
