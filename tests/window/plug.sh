#!/usr/bin/env bash
# The port list follows the plug, at the desktop scales 1 and 2: on the configuration screen with no
# receiver, a simulated one linked in is listed and chosen without "Refresh" ("Next >" turns blue),
# and flashed; pulled out, it is no longer chosen and "Next >" greys; nothing changing, the program
# spends no CPU. Screenshots: plug-*.png.
source "$(dirname "$0")/lib.sh"

WORK=$(mktemp -d)
CLEANUP_FILES+=("$WORK")
make_firmware 850000 "$WORK/firmware.bin"

xrdb_set() { printf '%s\n' "$1" | xrdb -nocpp -merge || fail "xrdb could not set $1"; }

# at_scale S: the places below for a window at scale S (dp times S); the pointer off every button.
at_scale() {
  S=$1
  next_click=($((765 * S)) $((567 * S)))
  next_fill=($((776 * S)) $((556 * S)))
  trigger=($((100 * S)) $((110 * S)))
}
on_config_s() { is_colour "$1" "${trigger[@]}" $DROPDOWN; }
ready() { on_config_s "$1" && is_colour "$1" "${next_fill[@]}" $BLUE $FOCUSED; }
waiting() { on_config_s "$1" && is_colour "$1" "${next_fill[@]}" 646464 777777 787878; }
rest_pointer() { xdotool mousemove --window "$WID" $((400 * S)) $((330 * S)); }

# to_configuration NAME: from the splash screen to the configuration screen, no port chosen.
to_configuration() {
  click "${next_click[@]}"
  sleep 0.3
  click "${next_click[@]}"
  rest_pointer
  wait_for 10 "$1-empty" waiting
}

# Only the simulator's ports come and go here: a machine whose own adapters are listed already has
# a port chosen at the first listing.
[ -z "$(serial_devices | grep -Ei 'usb|ttyacm' || true)" ] || fail "USB serial devices present: $(serial_devices)"

# Scale 1: plugged in, chosen, flashed; after "Flash Another", pulled out.
xvfb_start
at_scale 1
app_start "$WORK"
to_configuration plug-100
sim_start 60 69
wait_for 10 plug-100-plugged ready
click "${next_click[@]}"
wait_for 30 plug-100-upload upload_running
wait_for 60 plug-100-completion on_completion
click "${BACK_XY[@]}"  # "Flash Another"
rest_pointer
wait_for 10 plug-100-again ready
sim_stop
wait_for 10 plug-100-pulled waiting
flash_holds "$WORK/firmware.bin" || fail "the receiver plugged in on the configuration screen does not hold the firmware"
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"
xvfb_stop

# Scale 2: the same list, drawn twice as large.
xvfb_start 1600x1200 -noreset
xrdb_set 'Xft.dpi: 192'
at_scale 2
app_start "$WORK"
to_configuration plug-200
sim_start 60 69
wait_for 10 plug-200-plugged ready
# Flashed at this scale too: the completion screen with its three buttons.
completion_s() {
  ! on_config_s "$1" && ! is_colour "$1" $((20 * S)) $((110 * S)) $BLUE $TRACK &&
    is_colour "$1" $((20 * S)) $((560 * S)) $BLUE $FOCUSED
}
click "${next_click[@]}"
wait_for 60 plug-200-completion completion_s
click $((40 * S)) $((560 * S))  # "Flash Another"
rest_pointer
wait_for 10 plug-200-again ready
sim_stop
wait_for 10 plug-200-pulled waiting
# Idle while nothing changes: the watcher sleeps in its wait and asks for no frame.
sleep 0.5
before=$(cpu_ticks)
sleep 1
after=$(cpu_ticks)
[ "$before" = "$after" ] || fail "the configuration screen used $((after - before)) ticks of CPU while nothing changed"
close_window
wait_exit 10
echo "plug window test passed"
