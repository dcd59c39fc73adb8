#!/usr/bin/env bash
# The wizard on GNOME's own compositor: gnome-shell (on mutter), headless, with Xwayland, as `nobody`
# (it refuses root), on buses of its own. GNOME draws no frame for a Wayland window: the program draws
# it, through libdecor and its plugin. The cases:
#   - with the plugin installed: a Wayland window whose frame is there, as the compositor holds it: above
#     the 800 × 600 content a title bar subsurface as wide as the window; its close button, clicked,
#     ends the program with status 0;
#   - without a plugin (LIBDECOR_PLUGIN_DIR naming an empty folder, as after
#     `apt install --no-install-recommends`): one line on standard error says why, and the window is an
#     X window (Xwayland) that the compositor frames; its close button, clicked, ends it with status 0.
# Screenshots: gnome-*.png.
source "$(dirname "$0")/lib.sh"

WORK=$(mktemp -d)
RUNTIME=$(mktemp -d)
CLEANUP_FILES+=("$WORK" "$RUNTIME")
chmod 755 "$WORK"
mkdir "$WORK/no-plugins"
chmod 755 "$WORK/no-plugins"
chown nobody:nogroup "$RUNTIME"
chmod 700 "$RUNTIME"
as_user test -x "$UPLOADER" || fail "the user nobody cannot run $UPLOADER: every folder above it must be searchable"
TITLE="Quennick Receiver - Firmware Uploader"

# Xwayland's socket folder: mutter refuses one that others cannot write to (the standard is 1777, but
# another X server started as a user may have made it 0755).
if [ -d /tmp/.X11-unix ] && [ "$(stat -c %a /tmp/.X11-unix)" != 1777 ]; then chmod 1777 /tmp/.X11-unix; fi

# ---- gnome-shell --------------------------------------------------------------------------------------
# Its session bus, and a second bus in place of the system bus (it asks logind there, and carries on
# when nobody answers). The buses, the shell and what they start (the accessibility bus, dconf) are one
# session of their own, ended as one by the clean-up.
(as_user_exec setsid sh -c '
  dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/system_bus" --nofork --nopidfile &
  dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --nofork --nopidfile &
  while [ ! -S "$XDG_RUNTIME_DIR/system_bus" ] || [ ! -S "$XDG_RUNTIME_DIR/bus" ]; do sleep 0.05; done
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/system_bus" DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  exec gnome-shell --headless --wayland --unsafe-mode --virtual-monitor 1280x960') >"$ARTIFACTS/gnome-shell.log" 2>&1 9>&- &
CLEANUP_SESSIONS+=($!)

# shell_call OBJECT METHOD ARGS...: a method of the shell's D-Bus interface.
shell_call() {
  as_user env DBUS_SESSION_BUS_ADDRESS="unix:path=$RUNTIME/bus" gdbus call --session --dest org.gnome.Shell \
    --object-path "$1" --method "$2" "${@:3}" 2>/dev/null
}
# ev JS: the value of JS evaluated in the shell (unsafe mode), as text; fails when it did not evaluate.
ev() {
  local out
  out=$(shell_call /org/gnome/Shell org.gnome.Shell.Eval "$1") || return 1
  [[ "$out" == "(true, '"* ]] || return 1
  sed -n "s/^(true, '\"\(.*\)\"')\$/\1/p" <<<"$out"
}

deadline=$((SECONDS + 30))
until session=$(ev "[GLib.getenv('WAYLAND_DISPLAY'), GLib.getenv('DISPLAY'), GLib.getenv('XAUTHORITY')].join(' ')") &&
  read -r WL_DISPLAY X_DISPLAY X_AUTH <<<"$session" && [ -n "$X_AUTH" ]; do
  ((SECONDS < deadline)) || fail "gnome-shell did not start with Xwayland: $(tail -5 "$ARTIFACTS/gnome-shell.log")"
  sleep 0.1
done
# A still desktop: no animations, no notification banners, and the overview, where the shell starts
# once its start-up is done, closed.
ev 'imports.gi.St.Settings.get().inhibit_animations(); Main.messageTray.bannerBlocked = true; "ok"' >/dev/null ||
  fail "the shell did not take the settings for a still desktop"
until [ "$(ev 'Main.overview.hide(); String(Main.layoutManager._startingUp || Main.overview.visible)')" = false ]; do
  ((SECONDS < deadline)) || fail "the shell's overview did not close"
  sleep 0.1
done

# gnome_shot NAME: the whole screen, as the shell shows it, into ARTIFACTS/NAME.png, once the window
# shows its first frame (the content's corner no longer black), and its title bar into
# ARTIFACTS/NAME-title-bar.png.
gnome_shot() {
  local f="$ARTIFACTS/$1.png" deadline=$((SECONDS + 10))
  while true; do
    shell_call /org/gnome/Shell/Screenshot org.gnome.Shell.Screenshot.Screenshot false false "$RUNTIME/shot.png" >/dev/null &&
      cp "$RUNTIME/shot.png" "$f" || fail "the shell took no screenshot"
    [ "$(pixel "$f" $((CX + 1)) $((CY + 1)))" != 000000 ] && break
    ((SECONDS < deadline)) || fail "the window showed no frame within 10 s (see $f)"
    sleep 0.1
  done
  convert "$f" -crop "${FW}x$((CY - FY))+$FX+$FY" +repage "$ARTIFACTS/$1-title-bar.png"
}

# gnome_start NAME [ENV=VALUE...]: the wizard in the session (standard error into
# ARTIFACTS/NAME-stderr.txt); waits for its window.
gnome_start() {
  local name=$1 deadline=$((SECONDS + 20))
  shift
  (cd "$WORK" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin \
    HOME="$RUNTIME" XDG_RUNTIME_DIR="$RUNTIME" LANG=C.UTF-8 WAYLAND_DISPLAY="$WL_DISPLAY" DISPLAY="$X_DISPLAY" \
    XAUTHORITY="$X_AUTH" "$@" "$UPLOADER" 2>"$ARTIFACTS/$name-stderr.txt") 9>&- &
  APP_PID=$!
  until gnome_window; do
    kill -0 "$APP_PID" 2>/dev/null || fail "the program ended at start: $(cat "$ARTIFACTS/$name-stderr.txt")"
    ((SECONDS < deadline)) || fail "no window named '$TITLE' of the program within 20 s"
    sleep 0.1
  done
}

# gnome_window: sets KIND (wayland or x11), FX FY FW FH (the frame's rectangle: the window with its
# title bar), CX CY CW CH (the content's) and BARS (subsurfaces of a Wayland window lying wholly above
# its content and as wide as it: title bars) from the shell's own account of the program's window;
# false while it has none.
gnome_window() {
  local out
  out=$(ev "(() => {
    const Meta = imports.gi.Meta;
    const a = global.get_window_actors().find(a => a.meta_window.get_pid() === $APP_PID && a.meta_window.get_title() === '$TITLE');
    if (!a) return '';
    const w = a.meta_window, f = w.get_frame_rect(), c = w.frame_rect_to_client_rect(f);
    const wayland = w.get_client_type() === Meta.WindowClientType.WAYLAND;
    let bars = 0;
    if (wayland) {
      const [content, ...subsurfaces] = a.get_first_child().get_children();
      bars = subsurfaces.filter(s => s.y < 0 && s.y + s.height <= 0 && s.width >= content.width).length;
    }
    return [wayland ? 'wayland' : 'x11', f.x, f.y, f.width, f.height, c.x, c.y, c.width, c.height, bars].join(' ');
  })()" | tr -d '\n') || return 1
  [ -n "$out" ] || return 1
  read -r KIND FX FY FW FH CX CY CW CH BARS <<<"$out"
  ((CW > 0 && CH > 0))  # shown
}

# settled SECONDS CONDITION...: gnome_window until CONDITION holds (the frame may come a frame after
# the content); false when it does not within SECONDS, the last values kept.
settled() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    gnome_window && "$@" && return 0
    sleep 0.1
  done
  return 1
}

# pointer ACTION [X Y]: the shell's virtual pointer moves to (X, Y), or presses or releases its button.
pointer() {
  local js
  case "$1" in
    move) js="global._testPointer.notify_absolute_motion(GLib.get_monotonic_time(), $2, $3)" ;;
    press) js="global._testPointer.notify_button(GLib.get_monotonic_time(), 1, imports.gi.Clutter.ButtonState.PRESSED)" ;;
    release) js="global._testPointer.notify_button(GLib.get_monotonic_time(), 1, imports.gi.Clutter.ButtonState.RELEASED)" ;;
  esac
  ev "const Clutter = imports.gi.Clutter;
    if (!global._testPointer) global._testPointer = Clutter.get_default_backend().get_default_seat().create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
    $js; 'ok'" >/dev/null || fail "the shell's virtual pointer did not $1"
}

# close_by_title_bar: clicks the close button at the title bar's right end (each step its own call: the
# window learns of the pointer before the press) until the program ends; sets APP_RC.
close_by_title_bar() {
  local x=$((FX + FW - 18)) y=$((FY + (CY - FY) / 2)) deadline=$((SECONDS + 15)) state
  while ((SECONDS < deadline)); do
    pointer move "$x" "$y"
    pointer press
    pointer release
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      state=$(awk '{print $3}' "/proc/$APP_PID/stat" 2>/dev/null || echo gone)
      if [ "$state" = Z ] || [ "$state" = gone ]; then
        wait_exit 1
        return 0
      fi
      sleep 0.1
    done
  done
  fail "the close button at ($x, $y) did not end the program (see $ARTIFACTS/gnome-*.png)"
}

# 1. With libdecor's plugin: a Wayland window with its frame, closed by it.
gnome_start gnome-plugin
framed_wayland() { [ "$KIND" = wayland ] && ((CW == 800 && CH == 600 && BARS >= 1 && FY < CY && FH > CH)); }
settled 10 framed_wayland || fail "with the plugin installed the window is not a framed 800x600 Wayland one: $KIND," \
  "frame ${FW}x$FH+$FX+$FY, content ${CW}x$CH+$CX+$CY, $BARS title bar subsurfaces"
gnome_shot gnome-plugin
echo "with the plugin: a title bar of $((CY - FY)) px drawn by the program ($ARTIFACTS/gnome-plugin.png)"
close_by_title_bar
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after the title bar's close button"
grep -q "no libdecor plugin" "$ARTIFACTS/gnome-plugin-stderr.txt" && fail "with the plugin the program says it found none"

# 2. Without a plugin: an X window the compositor frames, and one line saying why.
gnome_start gnome-no-plugin LIBDECOR_PLUGIN_DIR="$WORK/no-plugins"
framed_x() { [ "$KIND" = x11 ] && ((FY < CY && FH > CH)); }
settled 10 framed_x || fail "without a plugin the window is not an X window the compositor frames: $KIND," \
  "frame ${FW}x$FH+$FX+$FY, content ${CW}x$CH+$CX+$CY, $BARS title bar subsurfaces"
gnome_shot gnome-no-plugin
said=$(grep -c "no libdecor plugin is installed" "$ARTIFACTS/gnome-no-plugin-stderr.txt" || true)
[ "$said" = 1 ] && grep "no libdecor plugin" "$ARTIFACTS/gnome-no-plugin-stderr.txt" | grep -q "X window" ||
  fail "not one line on standard error saying why: $(cat "$ARTIFACTS/gnome-no-plugin-stderr.txt")"
echo "without a plugin: $(grep "no libdecor plugin" "$ARTIFACTS/gnome-no-plugin-stderr.txt")"
close_by_title_bar
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after the title bar's close button"
echo "gnome window test passed"
