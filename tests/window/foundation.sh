#!/usr/bin/env bash
# The window itself: its title, white where no page paints, idle without frames, the exit status when
# it is closed, and the dated line without a display.
source "$(dirname "$0")/lib.sh"

# Without a reachable display: one dated line with the window system's error, then status 1.
rc=0
err=$(DISPLAY=:9999 "$UPLOADER" 2>&1 >/dev/null) || rc=$?
[ "$rc" = 1 ] || fail "status $rc without a display"
[ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || fail "more than one line: $err"
[[ "$err" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ .+ ]] || fail "not a dated line: $err"

xvfb_start
app_start
[ "$(xdotool getwindowname "$WID")" = "Quennick Receiver - Firmware Uploader" ] || fail "title"
eval "$(xdotool getwindowgeometry --shell "$WID")"
[ "$WIDTH" = 800 ] && [ "$HEIGHT" = 600 ] || fail "window is ${WIDTH}x${HEIGHT}"

# Idle: once the first frames are drawn, no CPU time is spent while nothing happens.
sleep 1
before=$(cpu_ticks)
sleep 2
after=$(cpu_ticks)
[ "$before" = "$after" ] || fail "idle program used $((after - before)) ticks of CPU"

# Every frame starts from white: the instructions screen paints nothing between its two buttons.
click 765 567
wait_pixel 400 580 FFFFFF 10 foundation-instructions

# Closing the window ends the program with status 0.
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"
echo "foundation window test passed"
