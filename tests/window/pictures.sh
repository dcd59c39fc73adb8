#!/usr/bin/env bash
# The picture screens in the real window: the splash screen over its photograph and the wiring
# instructions, at 800 × 600 and resized tall and wide, with "Next >" in the standard blue at the
# bottom right and the way back and forth between them; then a whole upload to the simulated receiver
# leads to the completion screen, whose "Close" ends the program with status 0. Screenshots are kept
# in the artifacts folder.
source "$(dirname "$0")/lib.sh"
: "${BUILD:?BUILD must name the build folder}"
DEVSIM="$BUILD/tools/devsim/quennick-devsim"
[ -x "$DEVSIM" ] || fail "no simulator at $DEVSIM"

BLUE=3F51B5
# Points inside the buttons of the bottom row, beside their labels: the row's buttons stand 16 dp in
# from the window's left and right edges, their bottoms 16 dp above its bottom edge.
next_x() { echo $(($1 - 20)); }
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

# The simulated receiver under a name that the port list shows first, so the configuration screen
# chooses it by itself; a firmware file of the smallest valid size in the working directory.
WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
make_firmware 838860 "$WORK/firmware.bin"
PORT="/dev/ttyACM-pictures-$$"
CLEANUP_FILES+=("$PORT")
"$DEVSIM" --link "$PORT" >"$WORK/sim.out" 2>"$WORK/sim.err" 9>&- &
CLEANUP_PIDS+=("$!")
deadline=$((SECONDS + 10))
until [ -s "$WORK/sim.out" ] && [ -L "$PORT" ]; do
  ((SECONDS < deadline)) || fail "the simulator did not start: $(cat "$WORK/sim.err")"
  sleep 0.05
done

xvfb_start 1600x1200
app_start "$WORK"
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

# Through the instructions and the configuration screen to the upload, and on to the completion
# screen: the photograph behind both buttons.
click "$(next_x 800)" "$(button_y 600)"
away
wait_pixel $BACK_X "$(button_y 600)" "$BLUE" 10 pictures-to-instructions
click "$(next_x 800)" "$(button_y 600)"
away
# The configuration screen's "Next >" turns blue once the port and the file are chosen.
wait_pixel "$(next_x 800)" "$(button_y 600)" "$BLUE" 20 pictures-configuration
click "$(next_x 800)" "$(button_y 600)"
away
completion() {
  local c
  c=$(pixel "$1" 20 520)
  # "Flash Another" appears with the keyboard focus: its fill may be the focus fill.
  [ "$c" != FFFFFF ] && [[ "$(pixel "$1" $BACK_X "$(button_y 600)")" =~ ^($BLUE|5766BE)$ ]] &&
    [ "$(pixel "$1" "$(next_x 800)" "$(button_y 600)")" = "$BLUE" ]
}
deadline=$((SECONDS + 90))
until completion "$(shot pictures-completion-800x600)"; do
  ((SECONDS < deadline)) || fail "no completion screen (see pictures-completion-800x600.png)"
  sleep 0.2
done
f=$(shot pictures-completion-800x600)
pale "$f" 20 520
not_white "$f" 0 80 800 166           # the logo
not_white "$f" 250 370 300 40         # the message

for size in "500 800" "1000 400"; do
  set -- $size
  resize "$1" "$2"
  wait_pixel "$(next_x "$1")" "$(button_y "$2")" "$BLUE" 10 "pictures-completion-${1}x${2}"
  wait_pixel $BACK_X "$(button_y "$2")" "$BLUE" 10 "pictures-completion-${1}x${2}"
  f=$(shot "pictures-completion-${1}x${2}")
  pale "$f" $(($1 / 2)) 10
done

# "Close" ends the program at once with status 0.
resize 800 600
wait_pixel "$(next_x 800)" "$(button_y 600)" "$BLUE" 10 pictures-completion-800x600
click "$(next_x 800)" "$(button_y 600)"
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after \"Close\""
echo "picture screens window test passed"
