#!/usr/bin/python3
"""The station's systemd unit as systemd reads it: it verifies clean, its exposure stays at or under
2.5, every door systemd rates is shut but those the station walks through (the host's network for the
database, netlink for udev, local sockets for the system's lookups, the serial adapters' ttys through
the dialout group), and the device list opens exactly the ttys the port list keeps.

    station_unit_test.py UNIT_FILE PROGRAM [MANDIR]

PROGRAM is the quennick-flash the unit's ExecStart= stands for; MANDIR, where given, holds the manual
page its Documentation= names (without it that check is left out).
"""
import fnmatch
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

UNIT = PROGRAM = MANDIR = None

# The exposure systemd-analyze may rate the unit at most, on its scale of 0 to 100 (2.5 as it prints it).
THRESHOLD = 25

# What systemd rates as open that the station needs open, by its JSON field: the database anywhere
# (no private network, no address allow list), the adapters' ttys (no private /dev, a device list of
# its own, the dialout group, no user namespace that would not map it), the host's root.
NEEDED_OPEN = {
    "PrivateNetwork": "the database is on the factory's network",
    "IPAddressDeny": "the database and DNS are wherever the factory keeps them",
    "PrivateDevices": "adapters plugged in after the start must appear in /dev",
    "DeviceAllow": "the serial adapters' ttys",
    "SupplementaryGroups": "the dialout group owns the adapters' device nodes",
    "PrivateUsers": "a user namespace of its own would not map the dialout group",
    "RootDirectoryOrRootImage": "the program, its libraries and the firmware file are the host's",
    "RestrictAddressFamilies_AF_UNIX": "user and host lookups through local sockets",
    "RestrictAddressFamilies_AF_NETLINK": "udev's device events",
    "RestrictAddressFamilies_AF_INET_INET6": "the database and DNS",
}
# Of those, what the station cannot work without: shutting one of these breaks it.
MUST_BE_OPEN = {"PrivateNetwork", "PrivateDevices", "RestrictAddressFamilies_AF_UNIX",
                "RestrictAddressFamilies_AF_NETLINK", "RestrictAddressFamilies_AF_INET_INET6"}

# The kernel's names (as in /proc/devices) of the ttys the port list keeps: usb-serial, CDC-ACM, WCH's
# own drivers. And groups of devices the station has no business with.
ADAPTERS = ["ttyUSB", "ttyACM", "ttyCH343USB", "ttyCH9344USB"]
STRANGERS = ["tty", "ttyS", "ttyAMA", "pts", "ptm", "mem", "misc", "input", "hidraw", "usb", "usb_device",
             "ttyGS", "rfcomm", "vcs", "bsg", "watchdog"]


def read_unit(path):
    """The unit's settings as {section: [(key, value)]}, in order, continuation lines joined."""
    sections, section, pending = {}, None, ""
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = pending + raw.rstrip("\n")
            pending = ""
            if line.endswith("\\"):
                pending = line[:-1] + " "
                continue
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                sections.setdefault(section, [])
                continue
            key, sep, value = line.partition("=")
            if not sep or section is None:
                raise ValueError(f"cannot read {line!r}")
            sections[section].append((key.strip(), value.strip()))
    return sections


def values(sections, section, key):
    return [v for k, v in sections.get(section, []) if k == key]


def analyze(*args, env=None):
    return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True, env=env)


class StationUnit(unittest.TestCase):
    def setUp(self):
        self.unit = read_unit(UNIT)

    def test_systemd_verifies_it_without_a_word(self):
        # A root of its own: systemd's units, the unit where an administrator puts it, the program
        # where ExecStart= has it. Anything verify says (an unknown key, a value it ignores) fails.
        with tempfile.TemporaryDirectory() as root:
            shutil.copytree("/usr/lib/systemd/system", f"{root}/usr/lib/systemd/system", symlinks=True)
            os.makedirs(f"{root}/etc/systemd/system")
            name = os.path.basename(UNIT)
            shutil.copy(UNIT, f"{root}/etc/systemd/system/{name}")
            program = values(self.unit, "Service", "ExecStart")[0].split()[0]
            os.makedirs(os.path.dirname(root + program), exist_ok=True)
            shutil.copy(PROGRAM, root + program)
            env = dict(os.environ)
            args = ["verify", f"--root={root}"]
            if MANDIR:
                env["MANPATH"] = MANDIR
            else:
                args.append("--man=no")
            done = analyze(*args, f"/etc/systemd/system/{name}", env=env)
            self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_exposure_at_most_the_threshold(self):
        done = analyze("security", "--offline=yes", f"--threshold={THRESHOLD}", UNIT)
        self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr)

    def test_only_what_the_station_needs_is_left_open(self):
        done = analyze("security", "--offline=yes", "--json=short", UNIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        open_ = {e["json_field"] for e in json.loads(done.stdout) if not e["set"]}
        self.assertEqual(open_ - NEEDED_OPEN.keys(), set(), "open beyond what the station needs")
        self.assertEqual(MUST_BE_OPEN - open_, set(), "shut though the station needs it")

    def test_devices_closed_but_the_adapters_ttys_read_and_written(self):
        self.assertEqual(values(self.unit, "Service", "DevicePolicy"), ["closed"])
        allowed = []
        for entry in values(self.unit, "Service", "DeviceAllow"):
            group, _, access = entry.partition(" ")
            self.assertTrue(group.startswith("char-"), f"{entry}: a device group, not a node that may not exist yet")
            allowed.append((group.removeprefix("char-"), access.strip()))
        for name in ADAPTERS:
            with self.subTest(name):
                self.assertTrue(any(fnmatch.fnmatchcase(name, p) and set(a) >= {"r", "w"} for p, a in allowed))
        for name in STRANGERS:
            with self.subTest(name):
                self.assertFalse(any(fnmatch.fnmatchcase(name, p) for p, _ in allowed))
        self.assertIn("dialout", " ".join(values(self.unit, "Service", "SupplementaryGroups")).split())

    def test_adapter_drivers_loaded_before_it_starts(self):
        # Device groups are resolved when the unit starts: a driver not loaded then stays shut to it.
        for driver in ("usbserial", "cdc_acm"):
            with self.subTest(driver):
                for key in ("Wants", "After"):
                    names = " ".join(values(self.unit, "Unit", key)).split()
                    self.assertIn(f"modprobe@{driver}.service", names, key)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: station_unit_test.py UNIT_FILE PROGRAM [MANDIR]")
    UNIT, PROGRAM = sys.argv[1], sys.argv[2]
    MANDIR = sys.argv[3] if len(sys.argv) > 3 else None
    unittest.main(argv=sys.argv[:1], verbosity=2)
