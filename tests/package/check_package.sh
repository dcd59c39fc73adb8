#!/usr/bin/env bash
# The Debian package as a user gets it: judged by lintian, desktop-file-validate and appstreamcli, then
# unpacked into a temporary root (dpkg -x, no root needed) and what is in it run: the window under Xvfb
# (title, window class, closed → 0), quennick-flash against the simulator, the udev rule against the
# adapters' ids, the station's systemd unit through systemd-analyze and the station in its confinement.
#   tests/package/check_package.sh DEB BUILD
# BUILD is the test build, for the simulator, the xclose helper and artifacts/ (screenshots).
set -euo pipefail
deb=$(realpath "$1")
export BUILD=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
root=$(mktemp -d)
dpkg -x "$deb" "$root"

export UPLOADER="$root/usr/bin/quennick-uploader"
export XCLOSE="$BUILD/tests/window/xclose" PNGPIXEL="$BUILD/tests/window/pngpixel"
# The machine's /dev as it is: nothing here is linked there, and this runs after the window tests.
QUENNICK_WINDOW_DEV=machine TEST_NAME=package
export ARTIFACTS="$BUILD/artifacts"
source "$source_dir/tests/window/lib.sh"
CLEANUP_FILES+=("$root")

step() { echo "-- $*"; }

step "lintian"
# No error and no warning; what lintian says at lower levels is printed for the record.
lintian --fail-on error,warning --display-info "$deb" || fail "lintian"

step "what is installed"
version=$(dpkg-deb -f "$deb" Version)
desktop="$root/usr/share/applications/quennick-uploader.desktop"
metainfo="$root/usr/share/metainfo/com.quennick.FirmwareUploader.metainfo.xml"
rule="$root/usr/lib/udev/rules.d/70-quennick-uploader.rules"
for f in usr/bin/quennick-uploader usr/bin/quennick-flash usr/share/man/man1/quennick-uploader.1.gz \
  usr/share/man/man1/quennick-flash.1.gz usr/share/doc/quennick-uploader/copyright \
  usr/share/doc/quennick-uploader/changelog.gz usr/share/quennick-uploader/quennick-flash-records.sql \
  usr/share/doc/quennick-uploader/examples/quennick-flash-station.service; do
  [ -f "$root/$f" ] || fail "the package has no /$f"
done
zcat "$root/usr/share/doc/quennick-uploader/changelog.gz" | head -1 | grep -qF "quennick-uploader ($version)" ||
  fail "the changelog's latest entry is not version $version"
dpkg-deb -f "$deb" Depends | grep -q 'libsdl2' || fail "no library dependencies: $(dpkg-deb -f "$deb" Depends)"
dpkg-deb -f "$deb" Depends | grep -qF 'zenity | kdialog' || fail "no file chooser among the dependencies"
dpkg-deb -f "$deb" Depends | grep -qF 'libdecor-0-plugin-1-cairo | libdecor-0-plugin-1' ||
  fail "no libdecor plugin among the dependencies, so no title bar on GNOME's Wayland: $(dpkg-deb -f "$deb" Depends)"

step "desktop entry and AppStream data"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
key() { sed -n "s/^$1=//p" "$desktop"; }
[ -x "$root/usr/bin/$(key Exec)" ] || fail "Exec=$(key Exec) is not an installed program"
for n in 48 64 128 256; do
  icon="$root/usr/share/icons/hicolor/${n}x${n}/apps/$(key Icon).png"
  [ -f "$icon" ] || fail "no ${n} px icon for Icon=$(key Icon)"
  [ "$(identify -format '%wx%h' "$icon")" = "${n}x${n}" ] || fail "the ${n} px icon is $(identify -format '%wx%h' "$icon")"
done
cmp -s "$root/usr/share/icons/hicolor/256x256/apps/$(key Icon).png" "$source_dir/assets/icon.png" ||
  fail "the 256 px icon is not the program's icon.png"

step "udev rule"
python3 "$here/udev_rule_test.py" "$rule" 2>&1 | tail -1 | grep -qx OK || fail "the installed udev rule"

step "the station's systemd unit"
# As installed: verified with the installed program and manual page, its exposure, what it leaves open.
unit_out=$(python3 "$here/station_unit_test.py" "$root/usr/share/doc/quennick-uploader/examples/quennick-flash-station.service" \
  "$root/usr/bin/quennick-flash" "$root/usr/share/man" 2>&1) || true
tail -1 <<<"$unit_out" | grep -qx OK || fail "the installed station unit: $unit_out"
# The installed program at work in the confinement the installed unit asks for.
sandbox_out=$(cd "$BUILD" && /usr/bin/python3 "$here/station_sandbox_test.py" \
  "$root/usr/share/doc/quennick-uploader/examples/quennick-flash-station.service" "$root/usr/bin/quennick-flash" \
  "$BUILD/tools/devsim/quennick-devsim" "$BUILD/tests/support/make-firmware" 2>&1) || true
tail -1 <<<"$sandbox_out" | grep -qx OK || fail "the installed station in its unit's confinement: $sandbox_out"

step "the installed quennick-uploader under Xvfb"
xvfb_start
app_start
[ "$(xdotool getwindowname "$WID")" = "Quennick Receiver - Firmware Uploader" ] || fail "title"
# The menu entry's StartupWMClass is the running window's class, so the window gets the menu's icon.
class=$(xprop -id "$WID" WM_CLASS | sed -n 's/.*= "\(.*\)", "\(.*\)"$/\2/p')
[ "$class" = "$(key StartupWMClass)" ] || fail "window class '$class', StartupWMClass '$(key StartupWMClass)'"
shot package-window >/dev/null
close_window
wait_exit 10
[ "$APP_RC" = 0 ] || fail "exit status $APP_RC after closing the window"

step "the installed quennick-flash against the simulator"
work=$(mktemp -d)
CLEANUP_FILES+=("$work")
make_firmware --project quennick-receiver --version 2.4.1 1000000 "$work/firmware.bin"
sim_start 40 59
rc=0
"$root/usr/bin/quennick-flash" "$PORT" "$work/firmware.bin" >"$work/out" 2>"$work/err" || rc=$?
[ "$rc" = 0 ] || fail "quennick-flash ended with $rc: $(cat "$work/err")"
sim_stop
flash_holds "$work/firmware.bin" || fail "the simulator's flash does not hold the firmware"
grep -qx 'Firmware: quennick-receiver 2.4.1' "$work/out" || fail "the summary does not name the firmware: $(cat "$work/out")"

echo "package checks passed: $(basename "$deb")"
