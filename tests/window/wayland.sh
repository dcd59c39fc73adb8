#!/usr/bin/env bash
# The wizard on a Wayland desktop: sway, headless, with Xwayland on, so DISPLAY and WAYLAND_DISPLAY are
# both set as on most desktops. Sway refuses root: it and the wizard run as `nobody`, with a runtime
# folder of their own. The cases:
#   - at output scales 2, 1.5 and 1 the window is a Wayland surface (xdg_shell), inside the output, and
#     its text as crisp as the X11 rendering at the same scale under Xvfb: the edge profile of the
#     splash screen's title is that rendering's, not that of a scale-1 window the compositor stretched;
#   - the scale changed while it runs (2 → 1): the window drawn at 1× again (SDL keeps a window's buffer
#     scale, so the program makes the window anew), as crisp as X11 at 1×, not a 2× drawing shrunk;
#   - the keyboard journey (no keyboard at start; keys from a virtual one) to the configuration screen,
#     and a path typed into the field: "Next >" turns blue for the good firmware it names;
#   - without a libdecor plugin sway still gets a Wayland window (it draws the frames itself);
#   - SDL_VIDEODRIVER=x11 still gives an X window (xwayland);
#   - on a small output with a bar, the title bar and "Next >" on the screen; the scale changed then, the
#     window made anew carries its own title alone.
# Screenshots: wayland-*.png (and the X11 references x11-ref-*.png).
source "$(dirname "$0")/lib.sh"

WORK=$(mktemp -d)
RUNTIME=$(mktemp -d)
CLEANUP_FILES+=("$WORK" "$RUNTIME")
chmod 755 "$WORK"
chown nobody:nogroup "$RUNTIME"
chmod 700 "$RUNTIME"
make_firmware --project quennick-receiver --version 2.4.1 1000000 "$WORK/firmware.bin"
chmod 644 "$WORK/firmware.bin"
mkdir "$WORK/empty"
chmod 755 "$WORK/empty"

as_user test -x "$UPLOADER" || fail "the user nobody cannot run $UPLOADER: every folder above it must be searchable"

TITLE="Quennick Receiver - Firmware Uploader"
MARGIN=40   # dp of the splash screen's title band, left and right of the window's middle

# ---- The X11 references: the splash screen under Xvfb at scales 1, 1.5 and 2 ---------------------------
# crop_title FILE SCALE OUT: the band of the splash screen's title and version line, in gray.
crop_title() {
  local s=$2
  convert "$1" -crop "$(awk -v s="$s" 'BEGIN { printf "%dx%d+%d+%d", 400 * s, 70 * s, 200 * s, 240 * s }')" +repage \
    -colorspace gray "$3"
}
for dpi in 96 144 192; do
  xvfb_start 2048x1536 -noreset
  printf 'Xft.dpi: %s\n' "$dpi" | xrdb -nocpp -merge || fail "xrdb could not set Xft.dpi"
  app_start "$WORK/empty"
  f=$(shot "x11-ref-$dpi")
  crop_title "$f" "$(awk -v d="$dpi" 'BEGIN { print d / 96 }')" "$ARTIFACTS/x11-ref-title-$dpi.png"
  xvfb_stop
done
unset DISPLAY

# ---- sway ---------------------------------------------------------------------------------------------
cat >"$RUNTIME/config" <<EOF
xwayland enable
output HEADLESS-1 resolution 2048x1536 scale 2
default_border none
default_floating_border none
for_window [app_id=".*"] floating enable
for_window [class=".*"] floating enable
exec sh -c 'echo "\$WAYLAND_DISPLAY \$DISPLAY \$SWAYSOCK" >"\$XDG_RUNTIME_DIR/session.new" && mv "\$XDG_RUNTIME_DIR/session.new" "\$XDG_RUNTIME_DIR/session"'
EOF
chown nobody:nogroup "$RUNTIME/config"
(as_user_exec env WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  sway -c "$RUNTIME/config") >"$ARTIFACTS/wayland-sway.log" 2>&1 9>&- &
CLEANUP_PIDS+=($!)
deadline=$((SECONDS + 20))
until [ -s "$RUNTIME/session" ]; do
  ((SECONDS < deadline)) || fail "sway did not start: $(tail -5 "$ARTIFACTS/wayland-sway.log")"
  sleep 0.05
done
read -r WL_DISPLAY X_DISPLAY SWAYSOCK <"$RUNTIME/session"
[ -n "$X_DISPLAY" ] || fail "sway offers no Xwayland display"

sw() { as_user env SWAYSOCK="$SWAYSOCK" swaymsg "$@"; }
in_session() { as_user env WAYLAND_DISPLAY="$WL_DISPLAY" DISPLAY="$X_DISPLAY" "$@"; }

# window: sets SHELL_KIND, WX, WY, WW, WH (the window's rectangle in the output's units) and OW, OH
# (the output's) from sway's tree; false while there is no such window.
window() {
  local out
  out=$(sw -t get_tree | python3 -c '
import json, sys
def walk(n, output):
    if n.get("type") == "output":
        output = n["rect"]
    if n.get("name") == sys.argv[1] and n.get("shell"):
        r = n["rect"]
        print(n["shell"], r["x"], r["y"], r["width"], r["height"], output["width"], output["height"])
        return True
    return any(walk(c, output) for c in n.get("nodes", []) + n.get("floating_nodes", []))
walk(json.load(sys.stdin), None)' "$TITLE") || return 1
  [ -n "$out" ] || return 1
  read -r SHELL_KIND WX WY WW WH OW OH <<<"$out"
}

# wl_shot NAME: the window's pixels as the output shows them, into ARTIFACTS/NAME.png; prints its path.
wl_shot() {
  local f="$ARTIFACTS/$1.png"
  in_session grim -g "$WX,$WY ${WW}x$WH" - >"$f" 2>/dev/null || true
  echo "$f"
}

# wl_start [ENV=VALUE...]: the wizard in the session, in the folder without firmware; waits for its
# window and first frame.
wl_start() {
  (cd "$WORK/empty" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH=/usr/bin:/bin \
    HOME="$RUNTIME" XDG_RUNTIME_DIR="$RUNTIME" LANG=C.UTF-8 WAYLAND_DISPLAY="$WL_DISPLAY" DISPLAY="$X_DISPLAY" \
    "$@" "$UPLOADER" 2>"$UPLOADER_STDERR") 9>&- &
  APP_PID=$!
  local deadline=$((SECONDS + 20)) f
  until window; do
    kill -0 "$APP_PID" 2>/dev/null || fail "the program ended at start: $(cat "$UPLOADER_STDERR")"
    ((SECONDS < deadline)) || fail "no window named '$TITLE' in sway's tree within 20 s"
    sleep 0.1
  done
  until f=$(wl_shot wayland-starting) && [ -s "$f" ] && [ "$(pixel "$f" 1 1)" != 000000 ]; do
    ((SECONDS < deadline)) || fail "the window showed no frame within 20 s"
    sleep 0.1
  done
}

wl_stop() {
  kill "$APP_PID" 2>/dev/null && wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
}

# inside_output: the whole window on the output.
inside_output() {
  ((WX >= 0 && WY >= 0 && WX + WW <= OW && WY + WH <= OH)) ||
    fail "the window ${WW}x$WH+$WX+$WY leaves the ${OW}x$OH output"
}

# edge_share FILE: of the title band's ink (darker than the light background), the share of edge
# pixels, neither ink nor background: the text's edge profile. A stretched window's text has wider
# edges (soft, or blocky steps of grey); text drawn at the output's scale has the X11 rendering's.
edge_share() {
  convert "$1" -level 0%,50% -depth 8 txt:- |
    awk -F'[()]' 'NR > 1 { v = $2 + 0; if (v < 204) { ink++; if (v > 51) edge++ } } END { printf "%.3f\n", ink ? edge / ink : 1 }'
}

# crisp NAME SCALE DPI FAULT: the title band of screenshot NAME at SCALE has the edge profile of the X11
# rendering at DPI rather than that of FAULT (a picture of the fault: the X11 rendering of another
# scale stretched or shrunk pixel by pixel, as a compositor scales a window drawn at the wrong scale):
# nearer to the one than to the other, whichever side either lies.
crisp() {
  local name=$1 s=$2 dpi=$3 fault=$4 got want worse
  crop_title "$ARTIFACTS/$name.png" "$s" "$ARTIFACTS/$name-title.png"
  got=$(edge_share "$ARTIFACTS/$name-title.png")
  want=$(edge_share "$ARTIFACTS/x11-ref-title-$dpi.png")
  worse=$(edge_share "$fault")
  echo "scale $s: edge pixels $got of the ink; X11 draws $want, the fault $worse"
  awk -v a="$got" -v w="$want" -v b="$worse" 'function abs(x) { return x < 0 ? -x : x } BEGIN { exit !(abs(a - w) < abs(a - b)) }'
}

# Scaled pixel positions: dp × scale.
at() { awk -v s="$1" -v x="$2" -v y="$3" 'BEGIN { printf "%d %d", x * s, y * s }'; }

# 1. Scale 2, DISPLAY and WAYLAND_DISPLAY both set: a Wayland surface of 1600 × 1200 px, crisp.
wl_start
[ "$SHELL_KIND" = xdg_shell ] || fail "with both displays set the window is $SHELL_KIND, not a Wayland surface"
inside_output
f=$(wl_shot wayland-200-splash)
[ "$(identify -format '%wx%h' "$f")" = 1600x1200 ] || fail "at scale 2 the window is $(identify -format '%wx%h' "$f") px, not 1600x1200"
convert "$ARTIFACTS/x11-ref-title-96.png" -filter point -resize 200% "$ARTIFACTS/wayland-fault-stretched-200.png"
crisp wayland-200-splash 2 192 "$ARTIFACTS/wayland-fault-stretched-200.png" ||
  fail "at scale 2 the text is not as crisp as X11 draws it (see $f)"

# 2. The keyboard journey, with no keyboard but the virtual one that types: Return on the splash and the
# instructions screens; on the configuration screen (a receiver there, no file) the path field has the
# keyboard, and the typed path of a good image makes "Next >" blue.
sim_start 81 89 --line-model
# wait_colour NAME X Y SECONDS COLOURS...: screenshots until the pixel (dp at scale 2) has a colour.
wait_colour() {
  local name=$1 deadline=$((SECONDS + $4)) xy f
  xy=$(at 2 "$2" "$3")
  shift 4
  while ((SECONDS < deadline)); do
    f=$(wl_shot "$name")
    # shellcheck disable=SC2086
    is_colour "$f" $xy "$@" && return 0
    sleep 0.1
  done
  fail "pixel ($xy) of $f is $(pixel "$f" $xy), not one of $*"
}
# A keyboard that stays from now on (the program started without one), so the seat keeps one while the
# keyboards that type come and go.
(as_user_exec env WAYLAND_DISPLAY="$WL_DISPLAY" DISPLAY="$X_DISPLAY" wtype -s 600000) >/dev/null 2>&1 9>&- &
CLEANUP_PIDS+=($!)
# press_until NAME X Y COLOUR: Return until the pixel (dp at scale 2) has the colour: a key the program
# got before it bound the new keyboard is lost, and pressed again, as a user would.
press_until() {
  local name=$1 deadline=$((SECONDS + 20)) xy f
  xy=$(at 2 "$2" "$3")
  while ((SECONDS < deadline)); do
    in_session wtype -s 100 -k Return
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      f=$(wl_shot "$name")
      # shellcheck disable=SC2086
      is_colour "$f" $xy "$4" && return 0
      sleep 0.1
    done
  done
  fail "Return did not lead to $name: pixel ($xy) of $f is $(pixel "$f" $xy), not $4"
}
wait_colour wayland-keyboard-splash 776 556 10 $FOCUSED
press_until wayland-keyboard-instructions "${BACK_XY[@]}" $BLUE
press_until wayland-keyboard-configuration "${TRIGGER_XY[0]}" 100 $DROPDOWN
wait_colour wayland-keyboard-configuration 776 556 10 646464 777777 787878
in_session wtype "$WORK/firmware.bin"
wait_colour wayland-keyboard-typed 776 556 10 $BLUE $FOCUSED
echo "typed: $ARTIFACTS/wayland-keyboard-typed.png"
wl_stop

# 3. Scale 1.5: SDL draws at 2 and the compositor shrinks it to 1200 × 900 px, nearer the X11 rendering
# at 1.5 than a scale-1 window stretched.
sw output HEADLESS-1 scale 1.5 >/dev/null
wl_start
inside_output
f=$(wl_shot wayland-150-splash)
[ "$(identify -format '%wx%h' "$f")" = 1200x900 ] || fail "at scale 1.5 the window is $(identify -format '%wx%h' "$f") px, not 1200x900"
convert "$ARTIFACTS/x11-ref-title-96.png" -filter point -resize 150% "$ARTIFACTS/wayland-fault-stretched-150.png"
crisp wayland-150-splash 1.5 144 "$ARTIFACTS/wayland-fault-stretched-150.png" ||
  fail "at scale 1.5 the text is not as crisp as X11 draws it (see $f)"

# 4. The output's scale changed to 1 under the running window: the window made anew at 1× and its fonts
# with it (the fault: the 2× drawing shrunk by half).
sw output HEADLESS-1 scale 1 >/dev/null
convert "$ARTIFACTS/x11-ref-title-192.png" -filter point -resize 50% "$ARTIFACTS/wayland-fault-shrunk-100.png"
deadline=$((SECONDS + 10))
until window && f=$(wl_shot wayland-100-splash) && [ "$(identify -format '%wx%h' "$f")" = 800x600 ] &&
  crisp wayland-100-splash 1 96 "$ARTIFACTS/wayland-fault-shrunk-100.png"; do
  ((SECONDS < deadline)) || fail "moved to scale 1, the text is not drawn at 1x within 10 s (see $f)"
  sleep 0.2
done
inside_output
wl_stop

# 5. No libdecor plugin (LIBDECOR_PLUGIN_DIR naming an empty folder): sway draws the frames itself, so
# the window stays a Wayland surface and nothing is said about a missing title bar.
mkdir -p "$WORK/no-plugins"
chmod 755 "$WORK/no-plugins"
wl_start LIBDECOR_PLUGIN_DIR="$WORK/no-plugins"
[ "$SHELL_KIND" = xdg_shell ] || fail "without a plugin, where sway draws the frames, the window is $SHELL_KIND"
grep -q "libdecor" "$UPLOADER_STDERR" && fail "a needless word about the title bar: $(cat "$UPLOADER_STDERR")"
wl_stop

# 6. SDL_VIDEODRIVER=x11: an X window under Xwayland.
wl_start SDL_VIDEODRIVER=x11
[ "$SHELL_KIND" = xwayland ] || fail "with SDL_VIDEODRIVER=x11 the window is $SHELL_KIND, not an X window"
wl_stop

# 7. A laptop's screen at 200 % (960 × 540 units) with a bar at its bottom, and a title bar sway draws:
# the window opens with its title bar and content in the workspace (the output less the bar), "Next >"
# on the screen. Then the scale changed under it (2 → 1), with the client's side of the protocol logged
# (WAYLAND_DEBUG): the window made anew gets its title only once the old one is gone (never two windows
# of the title at once, which a desktop that numbers them would call "... <2>"), and the title sway reads
# back is the window's own.
sw output HEADLESS-1 resolution 1920x1080 scale 2 >/dev/null
sw 'for_window [app_id=".*"] border normal' >/dev/null
sw bar panel position bottom >/dev/null
deadline=$((SECONDS + 10))
until sw -t get_workspaces | python3 -c 'import json, sys; sys.exit(json.load(sys.stdin)[0]["rect"]["height"] >= 540)'; do
  ((SECONDS < deadline)) || fail "sway's bar took no room from the 960x540 output"
  sleep 0.1
done
# framed_window: sets CX CY CW CH (the content, in the output's units) and true once the frame (title
# bar included) and content lie inside the workspace; false while there is no such window.
framed_window() {
  local out
  out=$(sw -t get_tree | python3 -c '
import json, sys
def walk(n, ws):
    if n.get("type") == "workspace":
        ws = n["rect"]
    if n.get("name") == sys.argv[1] and n.get("shell"):
        r, d, w = n["rect"], n["deco_rect"], n["window_rect"]
        top = r["y"] - d["height"] if d["height"] else r["y"]
        inside = r["x"] >= ws["x"] and top >= ws["y"] and r["x"] + r["width"] <= ws["x"] + ws["width"] and \
            r["y"] + r["height"] <= ws["y"] + ws["height"]
        print(int(inside and d["height"] > 0), r["x"] + w["x"], r["y"] + w["y"], w["width"], w["height"])
        return True
    return any(walk(c, ws) for c in n.get("nodes", []) + n.get("floating_nodes", []))
walk(json.load(sys.stdin), None)' "$TITLE") || return 1
  [ -n "$out" ] || return 1
  read -r INSIDE CX CY CW CH <<<"$out"
  [ "$INSIDE" = 1 ]
}
wl_start WAYLAND_DEBUG=client
deadline=$((SECONDS + 10))
until framed_window; do
  ((SECONDS < deadline)) || fail "on a 960x540 output with a bar the window's frame or content ${CW:-?}x${CH:-?}+${CX:-?}+${CY:-?} leaves the workspace"
  sleep 0.1
done
# "Next >" (focused on the splash screen) at its place from the content's bottom right, at scale 2.
until in_session grim - >"$ARTIFACTS/wayland-panel.png" 2>/dev/null &&
  is_colour "$ARTIFACTS/wayland-panel.png" $(((CX + CW - 19) * 2)) $(((CY + CH - 39) * 2)) $BLUE $FOCUSED; do
  ((SECONDS < deadline)) || fail "\"Next >\" not shown on the 960x540 output (see $ARTIFACTS/wayland-panel.png)"
  sleep 0.1
done
echo "a small output with a bar: content ${CW}x$CH+$CX+$CY ($ARTIFACTS/wayland-panel.png)"
sw output HEADLESS-1 scale 1 >/dev/null
# one_titled: exactly one window of sway's tree is named like the program's, by its own title alone.
one_titled() {
  sw -t get_tree | python3 -c '
import json, sys
names = []
def walk(n):
    if n.get("shell"):
        names.append(n.get("name") or "")
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        walk(c)
walk(json.load(sys.stdin))
sys.exit(0 if [x for x in names if x.startswith("Quennick")] == [sys.argv[1]] else 1)' "$TITLE"
}
# made_anew: the protocol log shows a second toplevel.
made_anew() { [ "$(grep -c -- '-> xdg_surface@[0-9]*\.get_toplevel(' "$UPLOADER_STDERR")" -ge 2 ]; }
deadline=$((SECONDS + 10))
until made_anew && framed_window && one_titled; do
  ((SECONDS < deadline)) || fail "moved to scale 1, the window was not made anew with its own title alone: $(sw -t get_tree | grep -o '"name": "Quennick[^"]*"')"
  sleep 0.1
done
# The protocol log also shows that the first window asked to be maximised (sway leaves a floating window
# as it is, so its size is what keeps it on the screen here).
python3 - "$TITLE" "$UPLOADER_STDERR" <<'EOF' || fail "the window's titles or maximising wrong (see $UPLOADER_STDERR)"
import re, sys
title, log = sys.argv[1], sys.argv[2]
live = {}  # the client's toplevels standing: their titles
first, maximised = None, False
for line in open(log, errors="replace"):
    line = line.rstrip("\n")
    if m := re.search(r"-> xdg_surface@\d+\.get_toplevel\(new id xdg_toplevel@(\d+)\)", line):
        live[m[1]] = None
        first = first or m[1]
    elif m := re.search(r"-> xdg_toplevel@(\d+)\.set_maximized\(\)", line):
        maximised = maximised or m[1] == first
    elif m := re.search(r'-> xdg_toplevel@(\d+)\.set_title\("(.*)"\)$', line):
        others = [i for i, t in live.items() if i != m[1] and t == m[2]]
        if m[2] == title and others:
            print(f"toplevel {m[1]} given the title while toplevel {others[0]} had it")
            sys.exit(1)
        live[m[1]] = m[2]
    elif m := re.search(r"-> xdg_toplevel@(\d+)\.destroy\(\)", line):
        live.pop(m[1], None)
if not maximised:
    print("on the 960x540 output the window did not ask to be maximised")
    sys.exit(1)
EOF
echo "scale changed: the window made anew, its title its own; it had asked to be maximised"
wl_stop
sim_stop
echo "wayland window test passed"
