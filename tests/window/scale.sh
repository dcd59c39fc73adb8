#!/usr/bin/env bash
# The desktop's scale: Xft.dpi 144 in the resource database opens the window at 1200 × 900 px with
# 24 px body text; a screen of 200 dpi without Xft.dpi still opens 800 × 600 (the physical size does
# not count); Xft.dpi 192 on a 1024 × 768 screen opens a window inside the screen whose "< Back" and
# "Next >" are both shown and answer clicks; under a window manager whose frame and panel leave less
# than the window needs, the window opens maximised, its title bar and both buttons on the screen.
# Screenshots: scale-*.png.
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
# buttons_at SCALE: where "< Back" and "Next >" are in a window of WIDTH × HEIGHT: 16 dp from its
# edges, 34 dp tall; a point to click in each and one of its fill beside the label (and S, the scale).
buttons_at() {
  S=$1
  next_xy=($((WIDTH - 35 * $1)) $((HEIGHT - 33 * $1)))
  back_xy=($((20 * $1)) $((HEIGHT - 33 * $1)))
  next_fill=($((WIDTH - 19 * $1)) $((HEIGHT - 39 * $1)))
  back_fill=($((19 * $1)) $((HEIGHT - 39 * $1)))
}
buttons_at 2
# "Next >" may have the keyboard focus (its fill #5766BE): a screen focuses it as it appears.
both_buttons() { is_colour "$1" "${back_fill[@]}" $BLUE && is_colour "$1" "${next_fill[@]}" $BLUE 5766BE; }
splash() { ! is_colour "$1" "${back_fill[@]}" $BLUE && is_colour "$1" "${next_fill[@]}" $BLUE 5766BE; }
dropdown() { is_colour "$1" $((100 * S)) $((110 * S)) $DROPDOWN; }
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
xvfb_stop

# 4. A window manager (openbox) that frames windows, on a 1024 × 640 screen whose panel takes the bottom
# 40 px: the 800 × 600 content would fit the work area, content and frame do not (a title bar above the
# screen or the buttons under the panel). The window opens maximised, its frame inside the work area.
xvfb_start 1024x640 -noreset
WM_HOME=$(mktemp -d)
CLEANUP_FILES+=("$WM_HOME")
cat >"$WM_HOME/rc.xml" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>0</top><bottom>40</bottom><left>0</left><right>0</right></margins>
</openbox_config>
EOF
(HOME=$WM_HOME exec openbox --config-file "$WM_HOME/rc.xml") >"$ARTIFACTS/scale-openbox.log" 2>&1 9>&- &
CLEANUP_PIDS+=($!)
deadline=$((SECONDS + 20))
until xprop -root _NET_WORKAREA 2>/dev/null | grep -q '= 0, 0, 1024, 600'; do
  ((SECONDS < deadline)) || fail "openbox set no work area of 1024x600: $(cat "$ARTIFACTS/scale-openbox.log")"
  sleep 0.1
done
app_start
# framed: sets X Y WIDTH HEIGHT (the content on the screen) and FRAME (left right top bottom); true once
# the window is maximised with frame and content inside the work area.
framed() {
  eval "$(xwininfo -id "$WID" | awk -F: '/Absolute upper-left X/ { print "X=" $2 } /Absolute upper-left Y/ { print "Y=" $2 }
    /^ *Width/ { print "WIDTH=" $2 } /^ *Height/ { print "HEIGHT=" $2 }' | tr -d ' ')"
  read -r -a FRAME < <(xprop -id "$WID" _NET_FRAME_EXTENTS | sed -n 's/.*= //p' | tr -d ,)
  xprop -id "$WID" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_VERT && ((${#FRAME[@]} == 4 && FRAME[2] > 0)) &&
    ((X - FRAME[0] >= 0 && Y - FRAME[2] >= 0 && X + WIDTH + FRAME[1] <= 1024 && Y + HEIGHT + FRAME[3] <= 600))
}
deadline=$((SECONDS + 10))
until framed; do
  ((SECONDS < deadline)) || fail "under a panel the window ${WIDTH}x$HEIGHT+$X+$Y (frame ${FRAME[*]}) is not" \
    "maximised inside the 1024x600 work area: $(xprop -id "$WID" _NET_WM_STATE)"
  sleep 0.1
done
echo "under a panel: maximised at ${WIDTH}x$HEIGHT+$X+$Y, a title bar of ${FRAME[2]} px"
buttons_at 1
press "${next_xy[@]}"
wait_for 10 scale-panel-instructions instructions
press "${next_xy[@]}"
wait_for 10 scale-panel-configuration config
# The whole screen: the title bar above the content, the buttons above the panel.
import -window root "$ARTIFACTS/scale-panel-screen.png"
echo "under a panel: $ARTIFACTS/scale-panel-screen.png"
echo "scale window test passed"
