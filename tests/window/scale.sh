#!/usr/bin/env bash
# The desktop's scale: Xft.dpi 144 in the resource database opens the window at 1200 × 900 px with
# 24 px body text; a screen of 200 dpi without Xft.dpi still opens 800 × 600 (the physical size does
# not count); Xft.dpi 192 on a 1024 × 768 screen opens a window inside the screen whose "< Back" and
# "Next >" are both shown and answer clicks. Screenshots: scale-*.png.
source "$(dirname "$0")/lib.sh"

# Xvfb starts over when its last client leaves, which would drop the resource database that xrdb
# set: the servers here keep it (-noreset).
xrdb_set() { printf '%s\n' "$1" | xrdb -nocpp -merge || fail "xrdb could not set $1"; }

geometry() { eval "$(xdotool getwindowgeometry --shell "$WID")"; }

# ink_bands FILE: the row ranges (START END per line) with dark ink in a strip 120 px wide around the
# middle of the window.
ink_bands() {
  local w h
  read -r w h < <(identify -format '%w %h' "$1")
  convert "$1" -crop "120x$h+$((w / 2 - 60))+0" +repage -colorspace gray -threshold 15% -negate -scale "1x$h!" \
    txt:- | awk -F'[ ,:]' 'NR > 1 && $0 !~ /#000000/ { print $2 }' |
    awk 'NR == 1 { s = $1; p = $1; next } $1 != p + 1 { print s, p; s = $1 } { p = $1 } END { if (NR) print s, p }'
}

# version_ink FILE: the height in px of the dark ink of the splash screen's "Version 1.0" (16 sp), the
# lowest band down the middle (the washed-out background stays above the threshold). Its digits and
# capital stand 0.73 of the font's size tall; the threshold takes about a pixel off each edge.
version_ink() {
  local bands
  bands=$(ink_bands "$1")
  [ "$(printf '%s\n' "$bands" | wc -l)" -ge 3 ] || fail "the splash screen's lines not found in $1: $bands"
  printf '%s\n' "$bands" | tail -1 | awk '{ print $2 - $1 + 1 }'
}

# 1. Xft.dpi 144: scale 1.5.
xvfb_start 1600x1200 -noreset
xrdb_set 'Xft.dpi: 144'
app_start
geometry
[ "$WIDTH" = 1200 ] && [ "$HEIGHT" = 900 ] || fail "Xft.dpi 144: the window is ${WIDTH}x${HEIGHT}, not 1200x900"
f=$(shot scale-150-splash)
ink=$(version_ink "$f")
((ink >= 14 && ink <= 17)) || fail "Xft.dpi 144: body text ink $ink px tall, not that of 24 px text (see $f)"
echo "scale 1.5: $f"
xvfb_stop

# 2. A 200 dpi screen and no Xft.dpi: scale 1.
xvfb_start 1024x768 -dpi 200 -noreset
app_start
geometry
[ "$WIDTH" = 800 ] && [ "$HEIGHT" = 600 ] || fail "a 200 dpi screen: the window is ${WIDTH}x${HEIGHT}, not 800x600"
f=$(shot scale-100-dpi200-splash)
ink=$(version_ink "$f")
((ink >= 9 && ink <= 12)) || fail "a 200 dpi screen: body text ink $ink px tall, not that of 16 px text (see $f)"
xvfb_stop

# 3. Xft.dpi 192 (1600 × 1200 px wanted) on a 1024 × 768 screen: the window fits it.
xvfb_start 1024x768 -noreset
xrdb_set 'Xft.dpi: 192'
app_start
geometry
((X >= 0 && Y >= 0 && X + WIDTH <= 1024 && Y + HEIGHT <= 768)) ||
  fail "Xft.dpi 192: the window ${WIDTH}x${HEIGHT}+$X+$Y leaves the 1024x768 screen"
# The buttons at scale 2: 16 dp from the window's edges, 68 px tall.
next_xy=($((WIDTH - 70)) $((HEIGHT - 66)))
back_xy=(40 $((HEIGHT - 66)))
next_fill=($((WIDTH - 38)) $((HEIGHT - 78)))
back_fill=(38 $((HEIGHT - 78)))
# "Next >" may have the keyboard focus (its fill #5766BE): a screen focuses it as it appears.
both_buttons() { is_colour "$1" "${back_fill[@]}" $BLUE && is_colour "$1" "${next_fill[@]}" $BLUE 5766BE; }
splash() { ! is_colour "$1" "${back_fill[@]}" $BLUE && is_colour "$1" "${next_fill[@]}" $BLUE 5766BE; }
dropdown() { is_colour "$1" 200 220 $DROPDOWN; }
# (no file in the working directory: the configuration screen's "Next >" is grey)
config() { is_colour "$1" "${back_fill[@]}" $BLUE && dropdown "$1"; }
instructions() { both_buttons "$1" && ! dropdown "$1"; }
# press X Y: a click, then the pointer off every button, so no hover colour.
press() {
  click "$1" "$2"
  xdotool mousemove --window "$WID" $((WIDTH / 2)) 10
}
press "${next_xy[@]}"
wait_for 10 scale-200-instructions instructions
press "${back_xy[@]}"
wait_for 10 scale-200-splash splash
press "${next_xy[@]}"
wait_for 10 scale-200-instructions instructions
press "${next_xy[@]}"
wait_for 10 scale-200-configuration config
echo "scale 2 on a small screen: $ARTIFACTS/scale-200-instructions.png"
echo "scale window test passed"
