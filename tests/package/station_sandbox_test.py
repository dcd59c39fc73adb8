#!/usr/bin/python3
"""The station at work inside the confinement its systemd unit asks for, as far as it can be had without
systemd as the machine's first process: the unit's system call filter, address families, no
writable-executable memory, no namespaces and its personality locked (one seccomp filter, built from
the unit's settings and systemd-analyze's own lists of the call groups); the file system read-only but
for the journal's folder, a /tmp of its own, no homes, /proc showing its own processes alone; a user
that is not root, in the group dialout, with the unit's umask. In it, a simulated receiver plugged in
is flashed and recorded, its row reaches the database's address over TCP, udev's events are listened
to over netlink, and the journal is the station's alone.

    station_sandbox_test.py UNIT_FILE PROGRAM DEVSIM MAKE_FIRMWARE

Needs root (to make the confinement); without it the test is skipped (exit 77).
"""
import errno
import grp
import json
import os
import pwd
import re
import select
import shutil
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from station_unit_test import read_unit, values  # noqa: E402

UNIT = PROGRAM = DEVSIM = MAKE_FIRMWARE = None
HERE = os.path.abspath(__file__)
SKIP = 77


# ---- The confinement, inside a private mount namespace (the --inner mode) -------------------------

def syscall_groups():
    """systemd's groups of system calls, {"@name": [members, groups among them]}, as it lists them."""
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True, check=True).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(names, groups, seen=None):
    seen = set() if seen is None else seen
    out = set()
    for n in names:
        if n.startswith("@"):
            if n not in seen:
                seen.add(n)
                out |= expand(groups[n], groups, seen)
        else:
            out.add(n)
    return out


def allowed_calls(unit):
    """The calls the unit's SystemCallFilter= lines leave allowed (an allow list, then ~ lines off it)."""
    groups = syscall_groups()
    allowed = None
    for line in values(unit, "Service", "SystemCallFilter"):
        deny = line.startswith("~")
        names = expand(line.removeprefix("~").split(), groups)
        if deny:
            assert allowed is not None, "the unit's filter is expected to be an allow list"
            allowed -= names
        else:
            allowed = names if allowed is None else allowed | names
    return allowed


def load_filter(unit):
    import seccomp  # python3-seccomp
    error = getattr(errno, values(unit, "Service", "SystemCallErrorNumber")[-1])
    families = {getattr(socket, f) for f in values(unit, "Service", "RestrictAddressFamilies")[-1].split()}
    mdwe = values(unit, "Service", "MemoryDenyWriteExecute") == ["yes"]
    no_namespaces = values(unit, "Service", "RestrictNamespaces") == ["yes"]
    locked = values(unit, "Service", "LockPersonality") == ["yes"]
    f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(error))  # native architecture alone; no_new_privs
    calls = allowed_calls(unit)
    conditional = {"socket", "mmap", "mprotect", "pkey_mprotect", "shmat", "personality", "clone", "clone3",
                   "unshare", "setns"}
    for name in sorted(calls - conditional):
        try:
            f.add_rule(seccomp.ALLOW, name)
        except (ValueError, RuntimeError):
            pass  # a call this architecture does not have
    if "socket" in calls:
        for family in families:
            f.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, family))
    w, x = 0x2, 0x4  # PROT_WRITE, PROT_EXEC
    if "mmap" in calls:
        for prot in ((0, w, x) if mdwe else (0, w, x, w | x)):
            f.add_rule(seccomp.ALLOW, "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, w | x, prot))
    for name in ("mprotect", "pkey_mprotect"):
        if name in calls:
            for prot in ((0,) if mdwe else (0, x)):
                f.add_rule(seccomp.ALLOW, name, seccomp.Arg(2, seccomp.MASKED_EQ, x, prot))
    if "shmat" in calls:
        for flag in ((0,) if mdwe else (0, 0o100000)):
            f.add_rule(seccomp.ALLOW, "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, 0o100000, flag))  # SHM_EXEC
    if "personality" in calls:
        if locked:
            for persona in (0, 0xFFFFFFFF):  # PER_LINUX, and asking which one
                f.add_rule(seccomp.ALLOW, "personality", seccomp.Arg(0, seccomp.EQ, persona))
        else:
            f.add_rule(seccomp.ALLOW, "personality")
    namespaces = 0x7E020000  # CLONE_NEWNS|NEWCGROUP|NEWUTS|NEWIPC|NEWUSER|NEWPID|NEWNET
    if "clone" in calls:
        if no_namespaces:
            f.add_rule(seccomp.ALLOW, "clone", seccomp.Arg(0, seccomp.MASKED_EQ, namespaces, 0))
        else:
            f.add_rule(seccomp.ALLOW, "clone")
    if "clone3" in calls:
        # Its flags are behind a pointer: told it is not there, the C library falls back to clone().
        f.add_rule(seccomp.ERRNO(errno.ENOSYS) if no_namespaces else seccomp.ALLOW, "clone3")
    for name in ("unshare", "setns"):
        if name in calls and not no_namespaces:
            f.add_rule(seccomp.ALLOW, name)
    f.load()


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def mount_points():
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4])
            points.append(point)
    return points


def confine_files(state, dev):
    """ProtectSystem=strict, PrivateTmp=, ProtectHome=, ProtectProc=invisible with ProcSubset=pid, the
    journal's folder writable; /dev the test's own (the pseudo devices, the ptys and the test's links),
    so the station watches /dev with udev's events as a service would, and sees no other test's ports."""
    mount("--make-rprivate", "/")
    for node in ("null", "zero", "full", "random", "urandom", "tty", "ptmx"):
        mount("--bind", f"/dev/{node}", f"{dev}/{node}")
    mount("--rbind", "/dev/pts", f"{dev}/pts")
    mount("--rbind", dev, "/dev")
    mount("--bind", state, state)  # its own mount, left writable below (a bind made later would be read-only)
    for point in sorted(set(mount_points())):
        if point in ("/proc", "/dev", state) or point.startswith(("/proc/", "/dev/")):
            continue
        subprocess.run(["mount", "-o", "remount,bind,ro", point], stderr=subprocess.DEVNULL)
    for tmp in ("/tmp", "/var/tmp"):
        mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", tmp)
    for home in ("/home", "/root", "/run/user"):
        if os.path.isdir(home):
            mount("-t", "tmpfs", "-o", "ro,mode=000", "tmpfs", home)
    mount("-t", "proc", "-o", "hidepid=invisible,subset=pid", "proc", "/proc")


def inner(unit_path, state, dev, command):
    unit = read_unit(unit_path)
    confine_files(state, dev)
    groups = []
    for name in " ".join(values(unit, "Service", "SupplementaryGroups")).split():
        groups.append(grp.getgrnam(name).gr_gid)
    nobody = pwd.getpwnam("nobody")
    os.setgroups(groups)
    os.setgid(nobody.pw_gid)
    os.setuid(nobody.pw_uid)  # every capability goes with root
    os.umask(int(values(unit, "Service", "UMask")[-1], 8))
    load_filter(unit)
    os.execv(command[0], command)


# ---- The test ------------------------------------------------------------------------------------

def sandboxed(work, command, env, **kw):
    return subprocess.Popen(["unshare", "--mount", "--propagation", "private", sys.executable, HERE, "--inner",
                             UNIT, f"{work}/state", f"{work}/dev", "--", *command], env=env, **kw)


def make_work():
    work = tempfile.mkdtemp(prefix="station-sandbox-", dir=os.getcwd())  # not under /tmp, which is hidden
    os.chmod(work, 0o755)
    os.makedirs(f"{work}/dev/pts")
    for node in ("null", "zero", "full", "random", "urandom", "tty", "ptmx"):
        open(f"{work}/dev/{node}", "w").close()
    os.makedirs(f"{work}/state")
    nobody = pwd.getpwnam("nobody")
    os.chown(f"{work}/state", nobody.pw_uid, nobody.pw_gid)  # as systemd gives the service its folder
    return work


def uevent_sockets(pid):
    """The inodes of the NETLINK_KOBJECT_UEVENT sockets process `pid` holds open."""
    held = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:  # it has just ended
        return held
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            held.add(int(target[8:-1]))
    uevent = set()
    with open(f"/proc/{pid}/net/netlink") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1]) == 15:  # NETLINK_KOBJECT_UEVENT
                uevent.add(int(fields[-1]))
    return held & uevent


class Listener:
    """A TCP port on localhost that notes each connection made to it (where the database would be)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.connected = threading.Event()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connected.set()
            conn.close()


class StationSandbox(unittest.TestCase):
    def setUp(self):
        self.work = make_work()
        self.procs = []
        self.env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.communicate()
        subprocess.run(["rm", "-rf", self.work])

    def test_the_confinement_refuses_what_the_unit_refuses(self):
        # So that the station's run below proves something: in the same confinement, what the unit
        # forbids fails and what it allows works.
        probe = (
            "import errno, mmap, os, socket, sys\n"
            "def fails(f):\n"
            "    try: f()\n"
            "    except OSError as e: return e.errno\n"
            "    return 0\n"
            "print(fails(lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW)) != 0,\n"
            "      fails(lambda: open(sys.argv[1] + '/outside', 'w')) == errno.EROFS,\n"
            "      fails(lambda: open(sys.argv[1] + '/state/inside', 'w')) == 0,\n"
            "      fails(lambda: mmap.mmap(-1, 4096, prot=mmap.PROT_WRITE | mmap.PROT_EXEC)) == errno.EPERM,\n"
            "      fails(lambda: os.stat('/proc/1')) == errno.ENOENT,\n"
            "      oct(os.stat(sys.argv[1] + '/state/inside').st_mode & 0o777), os.getuid() != 0)\n")
        p = sandboxed(self.work, [sys.executable, "-c", probe, self.work], self.env, stdout=subprocess.PIPE)
        self.procs.append(p)
        out, _ = p.communicate(timeout=60)
        self.assertEqual(out.decode().split(), ["True"] * 5 + ["0o600", "True"])

    def test_a_receiver_plugged_in_is_flashed_recorded_and_sent(self):
        work = self.work
        subprocess.run([MAKE_FIRMWARE, "--project", "quennick-receiver", "--version", "2.4.1", "1000000",
                        f"{work}/firmware.bin"], check=True)
        os.chmod(f"{work}/firmware.bin", 0o644)
        db = Listener()
        os.makedirs(f"{work}/staging")
        sim = subprocess.Popen([DEVSIM, "--link", f"{work}/staging/ttyUSB5"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env={**self.env, "QUENNICK_DEVSIM_INSTANT_START": "1"})
        self.procs.append(sim)
        pty = sim.stdout.readline().decode().strip()
        # As udev leaves an adapter's node: root's, the group dialout's, 0660.
        os.chown(pty, 0, grp.getgrnam("dialout").gr_gid)
        os.chmod(pty, 0o660)

        env = {**self.env, "XDG_STATE_HOME": f"{work}/state", "QUENNICK_START_SETTLE": "0",
               "QUENNICK_RECORDS_URL": f"postgresql://station@localhost:{db.port}/production",
               # In the AddressSanitizer build: LeakSanitizer's check at the exit stops the threads with
               # ptrace, which the unit's call filter refuses as it should (the rest of the suite checks
               # for leaks). The plain build ignores the variable.
               "ASAN_OPTIONS": "detect_leaks=0"}
        # The program from a folder the confinement leaves visible (a package unpacked under /tmp is not).
        program = f"{work}/quennick-flash"
        shutil.copy(PROGRAM, program)
        station = sandboxed(work, [program, "--watch", "--json", f"{work}/firmware.bin"], env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(station)
        # The station has taken the ports present at its start once it says it watches: a receiver
        # plugged in before that line is one of them, left alone (its udev monitor is open earlier).
        said = b""
        deadline = time.monotonic() + 60
        while b"Watching for receivers" not in said and time.monotonic() < deadline and station.poll() is None:
            ready, _, _ = select.select([station.stderr], [], [], 0.5)
            if ready:
                said += os.read(station.stderr.fileno(), 65536)
        if b"Watching for receivers" not in said:
            self.fail(f"the station never said it watches ({station.poll()}): {said.decode()[-2000:]}")
        self.assertTrue(uevent_sockets(station.pid), "the station holds no udev monitor")
        os.rename(f"{work}/staging/ttyUSB5", f"{work}/dev/ttyUSB5")  # plugged in

        line = b""
        deadline = time.monotonic() + 60
        while not line.endswith(b"\n") and time.monotonic() < deadline and station.poll() is None:
            ready, _, _ = select.select([station.stdout], [], [], 0.5)
            if ready:
                line += os.read(station.stdout.fileno(), 4096)
        self.assertTrue(line.endswith(b"\n"), f"no unit ended: {(said + station.stderr.read1(65536)).decode()[-2000:]}")
        unit = json.loads(line)
        self.assertEqual((unit["port"], unit["result"]), ("/dev/ttyUSB5", "flashed"), unit)
        # The row goes to the database a moment after the unit: localhost resolved, a TCP connection made.
        self.assertTrue(db.connected.wait(30), "the station never reached the database's address")

        station.send_signal(signal.SIGTERM)
        self.assertEqual(station.wait(30), 0)
        journal = f"{work}/state/quennick/flash-records.sqlite3"
        self.assertEqual(stat.S_IMODE(os.stat(f"{work}/state/quennick").st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(journal).st_mode), 0o600)
        self.assertEqual(os.stat(journal).st_uid, pwd.getpwnam("nobody").pw_uid)
        with sqlite3.connect(f"file:{journal}?mode=ro", uri=True) as db_file:
            self.assertEqual(db_file.execute("SELECT count(*) FROM records").fetchone()[0], 1)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inner":
        split = sys.argv.index("--")
        inner(*sys.argv[2:5], sys.argv[split + 1:])
    if len(sys.argv) < 5:
        sys.exit("usage: station_sandbox_test.py UNIT_FILE PROGRAM DEVSIM MAKE_FIRMWARE")
    if os.getuid() != 0:
        print("skipped: making the confinement needs root")
        sys.exit(SKIP)
    UNIT, PROGRAM, DEVSIM, MAKE_FIRMWARE = (os.path.abspath(a) for a in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1], verbosity=2)
