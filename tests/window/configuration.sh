#!/usr/bin/env bash
# The configuration screen reached by clicks: with a USB serial port and one valid ".bin" file in the
# working directory, everything is chosen without a click and "Next >" has its normal blue; the port
# list opens over the file section; without the file, "Next >" is grey.
source "$(dirname "$0")/lib.sh"

# A serial port under a USB name: a link to the device simulator's pseudo-terminal when it is built,
# else to any character device (the screen only lists the port, it never opens it).
target=/dev/ptmx
DEVSIM="${BUILD:-}/tools/devsim/quennick-devsim"
if [ -x "$DEVSIM" ]; then
  simout=$(mktemp)
  CLEANUP_FILES+=("$simout")
  "$DEVSIM" >"$simout" 2>/dev/null 9>&- &
  CLEANUP_PIDS+=($!)
  deadline=$((SECONDS + 10))
  while ((SECONDS < deadline)) && [ ! -s "$simout" ]; do sleep 0.05; done
  pty=$(head -1 "$simout")
  [ -c "$pty" ] && target="$pty"
fi
port=""
for n in 40 41 42 43 44 45 46 47 48 49; do
  # ln fails when the name is taken, so two tests never share a link.
  if ln -s "$target" "/dev/ttyUSB$n" 2>/dev/null; then
    port="/dev/ttyUSB$n"
    CLEANUP_FILES+=("$port")
    break
  fi
done
[ -n "$port" ] || fail "no free /dev/ttyUSB40 to /dev/ttyUSB49 for the test port"

work=$(mktemp -d)
empty=$(mktemp -d)
CLEANUP_FILES+=("$work" "$empty")
make_firmware --project quennick-receiver --version 2.4.1 1048576 "$work/firmware.bin"

# Window coordinates (dp at scale 1 in an 800 x 600 window).
NEXT_CLICK=(760 566)    # inside "Next >" at the bottom right of the first three screens
NEXT_FILL=(776 556)     # a pixel of "Next >"'s fill, clear of its label and corners
TRIGGER_FILL=(18 110)   # inside the dropdown's trigger, just right of its border
UNDER_TRIGGER=(30 140)  # where the open list's first row lies, white while it is closed

# top_sig FILE: a digest of the window's upper part, away from the buttons (whose hover and ripple
# change anyway).
top_sig() {
  convert "$1" -crop 800x480+0+0 +repage -format '%#' info:
}

# top_changed BEFORE SECONDS NAME: polls until the upper part differs from the screenshot BEFORE.
top_changed() {
  local deadline=$((SECONDS + $2)) before
  before=$(top_sig "$1")
  while ((SECONDS < deadline)); do
    [ "$(top_sig "$(shot "$3")")" != "$before" ] && return 0
    sleep 0.1
  done
  fail "the screen did not change within $2 s after a click on \"Next >\""
}

# to_configuration: from the splash screen, "Next >" twice; waits for the dropdown's trigger.
to_configuration() {
  local splash instructions
  splash=$(shot configuration-splash)
  click "${NEXT_CLICK[@]}"
  top_changed "$splash" 10 configuration-poll
  instructions=$(shot configuration-instructions)
  click "${NEXT_CLICK[@]}"
  top_changed "$instructions" 10 configuration-poll
  # The pointer off every button, so "Next >" shows its resting fill.
  xdotool mousemove --window "$WID" 400 330
  wait_pixel "${TRIGGER_FILL[@]}" CFCFCF 10 configuration-poll
}

xvfb_start
app_start "$work"
to_configuration
wait_pixel "${NEXT_FILL[@]}" 3F51B5 10 configuration-ready
f=$(shot configuration-ready)
[ "$(pixel "$f" "${UNDER_TRIGGER[@]}")" = FFFFFF ] || fail "something lies under the closed dropdown"

# The port list opens over the file section, its first (chosen) row lavender.
click "${TRIGGER_FILL[@]}"
wait_pixel "${UNDER_TRIGGER[@]}" E6E6FA 10 configuration-list
click "${TRIGGER_FILL[@]}"
wait_pixel "${UNDER_TRIGGER[@]}" FFFFFF 10 configuration-poll

close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"

# Without a firmware file: the editor starts empty and "Next >" is grey.
app_start "$empty"
to_configuration
wait_pixel "${NEXT_FILL[@]}" 646464 10 configuration-no-file
close_window
wait_exit 10
echo "configuration window test passed"
