#!/usr/bin/python3
"""The package's udev rule, read the way udev reads it and run against devices: the USB serial bridges
of ESP32 boards get the desktop user's access (uaccess) and ModemManager's hands off, on their tty
device only; nothing else gets anything.

    udev_rule_test.py RULES_FILE
"""
import fnmatch
import re
import sys
import unittest

RULES = sys.argv[1] if len(sys.argv) > 1 else None

# The bridges the rule is for: (vendor, product, what).
BRIDGES = [
    ("10c4", "ea60", "Silicon Labs CP2102/CP2102N/CP2104"),
    ("1a86", "7523", "WCH CH340"),
    ("1a86", "7522", "WCH CH340K"),
    ("1a86", "5523", "WCH CH341"),
    ("1a86", "55d3", "WCH CH343"),
    ("1a86", "55d4", "WCH CH9102"),
    ("0403", "6001", "FTDI FT232R"),
    ("0403", "6010", "FTDI FT2232"),
    ("0403", "6015", "FTDI FT231X"),
]

# Devices the rule must leave alone: other ids, near misses, a bridge's ids split over two devices.
STRANGERS = [
    ("046d", "c077", "a USB mouse"),
    ("10c4", "ea61", "next to the CP210x id"),
    ("1a86", "7524", "next to the CH340 id"),
    ("0403", "6014", "FTDI FT232H, not listed"),
    ("ea60", "10c4", "vendor and product swapped"),
    ("10c4", "ea6", "a prefix of the id"),
]

PAIR = re.compile(r'\s*([A-Z_]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$)')
MATCH_KEYS = {"ACTION", "SUBSYSTEM", "SUBSYSTEMS", "ATTRS", "ENV", "KERNEL"}
ASSIGN_KEYS = {"TAG", "ENV", "GOTO", "LABEL"}


def parse(text):
    """Rules as lists of (key, attribute, operator, value); fails on anything it does not know."""
    rules = []
    for n, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        pairs, pos = [], 0
        while pos < len(line):
            m = PAIR.match(line, pos)
            if not m:
                raise ValueError(f"line {n}: cannot read {line[pos:]!r}")
            key, attr, op, value, _ = m.groups()
            matching = op in ("==", "!=")
            if key not in (MATCH_KEYS if matching else ASSIGN_KEYS):
                raise ValueError(f"line {n}: {key} {op} is not something this rule uses")
            pairs.append((key, attr, op, value))
            pos = m.end()
        rules.append((n, pairs))
    return rules


def matches(pattern, value):
    return value is not None and any(fnmatch.fnmatchcase(value, p) for p in pattern.split("|"))


def run(rules, device):
    """What the rules do to a device: {"subsystem", "action", "kernel", "env", "chain": [the attributes of
    the device and then of each ancestor, with its "subsystem"]}. Returns the tags and the environment set."""
    tags, env = set(), dict(device.get("env", {}))
    labels = {pairs[0][3]: i for i, (_, pairs) in enumerate(rules) if pairs[0][0] == "LABEL"}
    i = 0
    while i < len(rules):
        _, pairs = rules[i]
        i += 1
        ok = True
        # Every ATTRS and SUBSYSTEMS key of one rule must match on one device of the chain.
        parent_keys = [p for p in pairs if p[0] in ("ATTRS", "SUBSYSTEMS")]
        if parent_keys:
            ok = any(all(matches(v, parent.get("subsystem" if k == "SUBSYSTEMS" else a)) == (op == "==")
                         for k, a, op, v in parent_keys) for parent in device["chain"])
        for key, attr, op, value in pairs:
            if not ok:
                break
            if op in ("==", "!="):
                if key in ("ATTRS", "SUBSYSTEMS"):
                    continue
                got = {"ACTION": device["action"], "SUBSYSTEM": device["subsystem"],
                       "KERNEL": device["kernel"], "ENV": env.get(attr)}[key]
                ok = matches(value, got) == (op == "==")
        if not ok:
            continue
        for key, attr, op, value in pairs:
            if key == "TAG":
                tags = {value} if op in ("=", ":=") else tags | {value} if op == "+=" else tags - {value}
            elif key == "ENV" and op not in ("==", "!="):
                env[attr] = value
            elif key == "GOTO":
                if value not in labels:
                    raise ValueError(f"GOTO to a missing label {value}")
                i = labels[value]
    return tags, env


def usb_tty(vid, pid, action="add", subsystem="tty", kernel="ttyUSB0"):
    """A USB serial adapter's tty with its usb-serial port, USB interface, USB device and hub; or, with
    subsystem "usb", the USB device itself."""
    chain = [{"subsystem": "tty", "dev": "188:0"}, {"subsystem": "usb-serial"},
             {"subsystem": "usb", "bInterfaceClass": "ff"}, {"subsystem": "usb", "idVendor": vid, "idProduct": pid},
             {"subsystem": "usb", "idVendor": "1d6b", "idProduct": "0002"}]
    if subsystem != "tty":
        chain = chain[3:]
    return {"action": action, "subsystem": subsystem, "kernel": kernel, "chain": chain}


class UdevRule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(RULES, encoding="utf-8") as f:
            cls.rules = parse(f.read())

    def test_every_bridge_tty_gets_access_and_modemmanager_keeps_off(self):
        for vid, pid, what in BRIDGES:
            for kernel in ("ttyUSB0", "ttyACM3"):
                with self.subTest(what, kernel=kernel):
                    tags, env = run(self.rules, usb_tty(vid, pid, kernel=kernel))
                    self.assertIn("uaccess", tags)
                    self.assertEqual(env.get("ID_MM_DEVICE_IGNORE"), "1")

    def test_nothing_else_is_opened_up(self):
        cases = [(usb_tty(v, p), what) for v, p, what in STRANGERS]
        cases += [(usb_tty(v, p, subsystem="usb", kernel="1-1"), what + "'s USB device") for v, p, what in BRIDGES]
        cases += [(usb_tty(v, p, action="remove"), what + " being removed") for v, p, what in BRIDGES[:1]]
        for device, what in cases:
            with self.subTest(what):
                tags, env = run(self.rules, device)
                self.assertEqual(tags, set())
                self.assertNotIn("ID_MM_DEVICE_IGNORE", env)

    def test_each_line_that_grants_is_one_listed_bridge_with_both_settings(self):
        listed = {(v, p) for v, p, _ in BRIDGES}
        granted = set()
        for n, pairs in self.rules:
            if not any(k == "TAG" for k, _, _, _ in pairs):
                continue
            with self.subTest(line=n):
                attrs = {a: v for k, a, op, v in pairs if k == "ATTRS" and op == "=="}
                ids = (attrs.get("idVendor"), attrs.get("idProduct"))
                self.assertIn(ids, listed)  # exact ids, no patterns
                self.assertIn(("TAG", None, "+=", "uaccess"), pairs)
                self.assertIn(("ENV", "ID_MM_DEVICE_IGNORE", "=", "1"), pairs)
                granted.add(ids)
        self.assertEqual(granted, listed)

    def test_the_reader_refuses_what_it_does_not_know(self):
        for bad in ['ATTRS{idVendor}=="10c4" TAG+="uaccess"', 'MODE="0666"', 'ATTRS{idVendor}="10c4"',
                    'ATTRS{idVendor}=="10c4", TAG+=uaccess']:
            with self.subTest(bad):
                with self.assertRaises(ValueError):
                    parse(bad)


if __name__ == "__main__":
    if not RULES:
        sys.exit("usage: udev_rule_test.py RULES_FILE")
    unittest.main(argv=sys.argv[:1], verbosity=2)
