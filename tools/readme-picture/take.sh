#!/usr/bin/env bash
# The README's picture of the wizard: the configuration screen exactly as the window test
# tests/window/configuration.sh saw it (its screenshot configuration-ready.png, taken once the port
# and the firmware file were chosen by themselves and "Next >" had its ready blue), copied byte for
# byte into docs/images/. Nothing here draws or edits a pixel.
#
#   tools/readme-picture/take.sh [ARTIFACTS]
#
# ARTIFACTS is the folder the window tests keep their screenshots in (default: build/artifacts of
# this checkout); make it first with
#   ./scripts/build && (cd build && ctest -R '^window_configuration$')
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
artifacts="${1:-$top/build/artifacts}"
shot="configuration-ready.png"
from="$artifacts/$shot"
to="$top/docs/images/wizard-configuration.png"

if [ ! -f "$from" ]; then
  echo "take.sh: no $from; run the window test first: (cd build && ctest -R '^window_configuration\$')" >&2
  exit 1
fi
# A PNG, not a stray file of the same name: its eight-byte signature.
if [ "$(head -c 8 "$from" | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]; then
  echo "take.sh: $from is not a PNG file" >&2
  exit 1
fi
mkdir -p "$(dirname "$to")"
cp "$from" "$to"
echo "take.sh: $from -> ${to#"$top"/}"
