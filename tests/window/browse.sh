#!/usr/bin/env bash
# "Browse..." opens the desktop's real file chooser (zenity); a path typed into it, under folders with
# a space, accents and Chinese characters, lands in the path editor, is judged valid and gives "Next >"
# its blue. The working directory holds no firmware, so nothing was chosen before.
source "$(dirname "$0")/lib.sh"
command -v zenity >/dev/null || fail "zenity is not installed (scripts/setup installs it)"

sim_start 70 79
work=$(mktemp -d)
CLEANUP_FILES+=("$work")
folder="$work/fw dir/été 固件"
mkdir -p "$folder"
make_firmware 1048576 "$folder/new.bin"

NEXT_CLICK=(760 566)   # inside "Next >" at the bottom right (dp at scale 1 in an 800 x 600 window)
NEXT_FILL=(776 556)    # a pixel of "Next >"'s fill, clear of its label and corners
BROWSE=(743 203)       # inside "Browse..."
TRIGGER_FILL=(18 110)  # inside the dropdown's trigger

# A chooser of its own: no recently used files or settings from earlier runs in its first view.
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
xvfb_start
app_start "$work"
click "${NEXT_CLICK[@]}"
# Splash, then instructions: each "Next >" shows the next screen; the configuration screen is there
# when the dropdown's grey trigger shows.
deadline=$((SECONDS + 20))
until [ "$(pixel "$(shot browse-poll)" "${TRIGGER_FILL[@]}")" = CFCFCF ]; do
  ((SECONDS < deadline)) || fail "the configuration screen did not show"
  click "${NEXT_CLICK[@]}"
  sleep 0.5
done
xdotool mousemove --window "$WID" 400 330
wait_pixel "${NEXT_FILL[@]}" 646464 10 browse-before

click "${BROWSE[@]}"
chooser=$(wait_window "Select Firmware File" 30)
import -window root "$ARTIFACTS/browse-zenity.png" 2>/dev/null
xdotool windowfocus --sync "$chooser" 2>/dev/null || true
# Ctrl+L opens the chooser's location field; what is typed before it has opened may be lost, so the
# path is typed a second time over the whole field (Ctrl+A), which is open by then.
xdotool key --window "$chooser" ctrl+l
xdotool type --delay 20 "$folder/new.bin"
xdotool key --window "$chooser" ctrl+a
xdotool type --delay 20 "$folder/new.bin"
import -window root "$ARTIFACTS/browse-typed.png" 2>/dev/null
# Return accepts the path; a completion popup of the location field may take the first one, so
# Return is pressed again for as long as the chooser stays open.
deadline=$((SECONDS + 20))
while xdotool search --name '^Select Firmware File$' >/dev/null 2>&1; do
  ((SECONDS < deadline)) || fail "the chooser did not close on Return"
  xdotool key Return
  sleep 1
done

# The chosen path is applied at the next frame: verdict valid, status line, "Next >" blue.
xdotool mousemove --window "$WID" 400 330
wait_pixel "${NEXT_FILL[@]}" 3F51B5 20 browse-chosen
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"
echo "browse window test passed"
