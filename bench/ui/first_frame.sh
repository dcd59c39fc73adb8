#!/usr/bin/env bash
# Time from starting the uploader to its first frame on screen, under a private Xvfb with Mesa's
# software renderer. Reported, not asserted. Polls the window's corner pixel every few milliseconds.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
uploader="${UPLOADER:-$here/../../apps/uploader/quennick-uploader}"
runs="${RUNS:-5}"
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true' EXIT
read -r -t 20 n <"$fifo"
rm -f "$fifo"
export DISPLAY=":$n"
total=0
for ((i = 1; i <= runs; i++)); do
  start=$(date +%s%N)
  "$uploader" &
  app=$!
  while :; do
    wid=$(xdotool search --name '^Quennick Receiver - Firmware Uploader$' 2>/dev/null | head -1 || true)
    if [ -n "$wid" ]; then
      px=$(import -window "$wid" -crop 1x1+1+1 -depth 8 -format '%[hex:p{0,0}]' info: 2>/dev/null | cut -c1-6 || true)
      [ -n "$px" ] && [ "$px" != 000000 ] && break
    fi
    (( $(date +%s%N) - start > 20000000000 )) && { echo "no first frame within 20 s"; exit 1; }
  done
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  total=$((total + ms))
  echo "run $i: first frame after $ms ms"
  kill "$app"
  wait "$app" 2>/dev/null || true
done
echo "start to first frame: mean $((total / runs)) ms over $runs runs (includes the polling's own delay)"
