#!/usr/bin/env bash
# A 2 MiB upload from the window against the simulator's line model at 460800 baud, under a private
# Xvfb with Mesa's software renderer: the program's CPU time (all its threads) over the upload's wall
# time, as a fraction of one core; then the same upload with quennick-flash, and the two wall times
# compared. Reported, not asserted. Targets: at most 0.10 of a core; the window within 2% of the CLI.
#
#   bench_upload_page          (RUNS=n for more rounds; SIZE=bytes for another image size)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${BUILD:-$here/../..}"
uploader="${UPLOADER:-$build/apps/uploader/quennick-uploader}"
devsim="${DEVSIM:-$build/tools/devsim/quennick-devsim}"
flash="${FLASH:-$build/apps/flash/quennick-flash}"
xwait="${XWAIT:-$here/upload_page_xwait}"
make_firmware="${MAKE_FIRMWARE:-$build/tests/support/make-firmware}"
runs="${RUNS:-1}"
size="${SIZE:-2097152}"
for b in "$uploader" "$devsim" "$flash" "$xwait" "$make_firmware"; do [ -x "$b" ] || { echo "bench_upload_page: no $b (build it first)"; exit 1; }; done

work=$(mktemp -d)
xvfb="" sim="" app="" port=""
cleanup() {
  [ -n "$app" ] && kill "$app" 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  [ -n "$port" ] && rm -f "$port"
  rm -rf "$work"
}
trap cleanup EXIT
"$make_firmware" "$size" "$work/firmware.bin"
hz=$(getconf CLK_TCK)
now() { date +%s%N; }

# A free link name, from the top of the range down (the window tests take it from the bottom up).
for n in 59 58 57 56 55 54 53 52 51 50; do
  if [ ! -e "/dev/ttyUSB$n" ] && [ ! -L "/dev/ttyUSB$n" ]; then port="/dev/ttyUSB$n"; break; fi
done
[ -n "$port" ] || { echo "bench_upload_page: no free /dev/ttyUSB50-59"; exit 1; }

start_sim() {
  : >"$work/sim.out"
  "$devsim" --link "$port" --line-model >"$work/sim.out" 2>"$work/sim.err" &
  sim=$!
  local deadline=$((SECONDS + 10))
  until [ -s "$work/sim.out" ] && [ -L "$port" ]; do
    ((SECONDS < deadline)) || { echo "the simulator did not start"; exit 1; }
    sleep 0.02
  done
}
stop_sim() {
  kill -TERM "$sim"
  wait "$sim" 2>/dev/null || true
  sim=""
}

fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
read -r -t 20 dn <"$fifo"
rm -f "$fifo"
export DISPLAY=":$dn"

wid=""
click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# The index of our port among the USB serial devices the configuration page lists.
port_index() {
  local i=0 name
  while read -r name; do
    [ "/dev/$name" = "$port" ] && { echo "$i"; return; }
    i=$((i + 1))
  done < <(cd /dev && for e in tty* rfcomm* cu.*; do
    [ -c "$e" ] || continue
    case "$(printf '%s' "/dev/$e" | tr 'A-Z' 'a-z')" in *usb* | *ttyacm*) echo "$e" ;; esac
  done | LC_ALL=C sort)
  echo -1
}

for ((r = 1; r <= runs; r++)); do
  # The window: splash, instructions, configuration with our port chosen, then "Next >".
  start_sim
  (cd "$work" && exec "$uploader") &
  app=$!
  deadline=$((SECONDS + 20))
  until wid=$(xdotool search --name '^Quennick Receiver - Firmware Uploader$' 2>/dev/null | head -1) && [ -n "$wid" ]; do
    ((SECONDS < deadline)) || { echo "no window"; exit 1; }
    sleep 0.05
  done
  "$xwait" "$wid" 1 1 not 000000 20000 >/dev/null || { echo "no first frame"; exit 1; }
  ((r > 1)) || echo "renderer: $(grep -o '[a-z0-9_]*_dri\.so' "/proc/$app/maps" | sort -u | tr '\n' ' ')(Mesa), $(nproc) cores"
  click 765 567; sleep 0.3
  click 765 567
  "$xwait" "$wid" 100 100 is CFCFCF 10000 >/dev/null || { echo "no configuration screen"; exit 1; }   # the port trigger
  idx=$(port_index)
  [ "$idx" -ge 0 ] && [ "$idx" -le 5 ] || { echo "cannot pick $port (index $idx)"; exit 1; }
  click 100 112; sleep 0.3
  click 100 $((143 + idx * 32)); sleep 0.3
  xdotool mousemove --window "$wid" 765 567; sleep 0.3   # no pointer movement during the measurement
  t0=$(now); c0=$(cpu_ticks "$app")
  xdotool click 1
  # The upload screen, then the completion screen (the bar's left end neither fill nor track any
  # more). The waits read one pixel every 5 ms: they cost next to nothing on a small machine.
  "$xwait" "$wid" 20 110 is C8C8C8,3F51B5 20000 >/dev/null || { echo "no upload screen"; exit 1; }
  p=$("$xwait" "$wid" 20 110 not C8C8C8,3F51B5,FFFFFF 900000) || { echo "no completion screen"; exit 1; }
  t1=$(now); c1=$(cpu_ticks "$app")
  kill "$app"; wait "$app" 2>/dev/null || true; app=""
  stop_sim
  blocks=$(grep -o '[0-9]* blocks written' "$work/sim.err" | cut -d' ' -f1)
  wbusy=$(grep -o 'busy [0-9.]*' "$work/sim.err" | cut -d' ' -f2)

  # The same upload from the command line.
  start_sim
  f0=$(now)
  "$flash" "$port" "$work/firmware.bin" >/dev/null
  f1=$(now)
  stop_sim
  fbusy=$(grep -o 'busy [0-9.]*' "$work/sim.err" | cut -d' ' -f2)

  awk -v w=$((t1 - t0)) -v c=$((c1 - c0)) -v hz="$hz" -v f=$((f1 - f0)) -v r="$r" -v b="$blocks" \
    -v wb="$wbusy" -v fb="$fbusy" 'BEGIN {
    ws = w / 1e9; fs = f / 1e9; cpu = c / hz
    printf "run %d: %s blocks\n", r, b
    printf "  window: %.2f s wall to the completion screen (device busy %.2f s), %.2f s CPU = %.3f of a core (target <= 0.10)\n", ws, wb, cpu, cpu / ws
    printf "  quennick-flash: %.2f s wall (device busy %.2f s)\n", fs, fb
    printf "  window / quennick-flash wall time = %.4f (target <= 1.02)\n", ws / fs
  }'
done
