"""What a hostile local program can do to the real daemon over its sockets: a connection is served as the
program that sends on it and nothing else, neither one process nor the stalled connections of several
can hold every connection of its user, and a flood of messages with huge unknown names neither wipes the
log nor stops the daemon."""
import fcntl
import json
import os
import plistlib
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from vantaged_client import REGISTRATION, Connection, socket_path
from vantaged_harness import DEVELOPMENT, LOG_STORE, PREFERENCES, Daemon

POLICY = "etc/vantaged/entitlements.plist"
INTERNAL = "com.veltrix.vantaged.synchronous"
COMPANION_LINK = "com.veltrix.vantaged.companion-link"
HERE = os.path.dirname(os.path.abspath(__file__))
# The entitled program of these tests: whatever `sleep` is here, named in the test's policy.
SLEEP = os.path.realpath(shutil.which("sleep"))

# The attacker: a plain program that connects, leaves the socket to another process (a child that keeps
# it, or one given it over SCM_RIGHTS) and then becomes the entitled program; the other process asks for
# location services off. argv: the client module's folder, root, "fork" or "pass", the result file.
ATTACK = r'''
import os, socket, sys, time
sys.path.insert(0, sys.argv[1])
from vantaged_client import Connection
root, mode, result, entitled = sys.argv[2:6]
if mode == "pass":
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
else:
    conn = Connection(service="com.veltrix.vantaged.synchronous", root=root, timeout=30)
connecting = os.getpid()
if os.fork() == 0:
    if mode == "pass":
        _, fds, _, _ = socket.recv_fds(theirs, 1, 1)
        conn = Connection.__new__(Connection)
        conn.sock = socket.socket(fileno=fds[0])
        conn.sock.settimeout(30)
        conn._next_id = 1
    deadline = time.monotonic() + 20
    while os.path.realpath(f"/proc/{connecting}/exe") != entitled and time.monotonic() < deadline:
        time.sleep(0.01)
    try:
        reply = conn.request("setLocationServicesEnabled:replyBlock:", {"enabled": False})
        outcome = "closed" if reply is None else "served " + repr(reply.payload())
    except OSError:
        outcome = "closed"
    with open(result + ".tmp", "w") as f:
        f.write(outcome)
    os.rename(result + ".tmp", result)
    os._exit(0)
if mode == "pass":
    conn = Connection(service="com.veltrix.vantaged.synchronous", root=root)
    socket.send_fds(ours, [b"x"], [conn.sock.fileno()])
    conn.close()
os.execv(entitled, [entitled, "60"])
'''

# Opens count connections to the synchronous service and holds them; prints "ready" once they are made.
GREEDY = r'''
import socket, sys, time
path, count = sys.argv[1], int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(path)
    held.append(s)
print("ready", flush=True)
time.sleep(60)
'''

# Opens count connections to the synchronous service, asks for a ping on each and then says nothing more;
# prints "ready" once every ping is answered. argv: the client module's folder, root, count.
STALLED = r'''
import sys, time
sys.path.insert(0, sys.argv[1])
from vantaged_client import Connection
root, count = sys.argv[2], int(sys.argv[3])
held = []
for _ in range(count):
    conn = Connection(service="com.veltrix.vantaged.synchronous", root=root, timeout=30)
    if conn.request("pingDaemonWithReplyBlock:") is None:
        print("refused", flush=True)
        sys.exit(1)
    held.append(conn)
print("ready", flush=True)
time.sleep(90)
'''

# Keeps count connections to the companion link open and says nothing on them, connecting again at once
# whenever one is closed; prints "ready" once they are made. argv: the socket's path, count.
SILENT = r'''
import select, socket, sys, time
path, count = sys.argv[1], int(sys.argv[2])
def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        s.connect(path)
        return s
    except OSError:
        s.close()
        return None
held = [connect() for _ in range(count)]
print("ready", flush=True)
deadline = time.monotonic() + 90
while time.monotonic() < deadline:
    held = [s or connect() for s in held]
    readable, _, _ = select.select([s for s in held if s], [], [], 0.01)
    for s in readable:
        if not s.recv(1 << 17):
            s.close()
            held[held.index(s)] = None
'''

# An app's short visits, or its subscription churn: connects to the registration service, registers,
# subscribes to locations and unsubscribes `pairs` times on the connection (0: until the time is up) and
# closes, then connects again (as after the daemon dropped it), until it has made `count` visits or the
# seconds are up. argv: the client module's folder, root, count, seconds, pairs. Prints the visits made
# and the subscription changes sent.
VISITS = r'''
import sys, time
sys.path.insert(0, sys.argv[1])
from vantaged_client import Connection
root, count, pairs = sys.argv[2], int(sys.argv[3]), int(sys.argv[5])
deadline = time.monotonic() + float(sys.argv[4])
done = changes = 0
while done < count and time.monotonic() < deadline:
    try:
        with Connection(root=root, timeout=5) as app:
            app.send("LocationManager/kQJConnectionMessageRegistration", {"kQJConnectionMessageClientSDKKey": 0x000B0000})
            sent = 0
            while (sent < pairs or not pairs) and time.monotonic() < deadline:
                app.send("kQJConnectionMessageLocation", {"kQJConnectionMessageSubscribeKey": True,
                                                          "kQJConnectionMessageDesiredAccuracyKey": 10.0})
                app.send("kQJConnectionMessageLocation", {"kQJConnectionMessageSubscribeKey": False})
                sent += 1
                changes += 2
        done += 1
    except OSError:
        time.sleep(0.01)
print(done, changes, flush=True)
'''


def install_app(root, name, identifier):
    """An app bundle below the root whose executable is a copy of this interpreter; returns its path."""
    folder = os.path.join(root, "Applications", name + ".app")
    os.makedirs(folder, mode=0o755, exist_ok=True)
    with open(os.path.join(folder, "Info.plist"), "wb") as f:
        plistlib.dump({"PVBundleIdentifier": identifier, "PVBundleExecutable": name, "PVBundleDisplayName": name,
                       "QJLocationWhenInUseUsageDescription": "To test."}, f)
    executable = os.path.join(folder, name)
    shutil.copy2(os.path.realpath(sys.executable), executable)
    for path, mode in ((os.path.join(folder, "Info.plist"), 0o644), (executable, 0o755),
                       (os.path.join(root, "Applications"), 0o755), (folder, 0o755)):
        os.chmod(path, mode)
    return executable


def kept_messages(store):
    """The messages of both files of a log store, the older first."""
    lines = []
    for path in (store + ".1", store):
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                lines += [json.loads(line)["message"] for line in f if line.endswith("}\n")]
    return lines


def unread(sock):
    """What the peer has not read yet of what was sent on sock (SIOCOUTQ)."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def wait_for(condition, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class HostilePeersTest(unittest.TestCase):
    def start(self, entitlements=(), files=None):
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": SLEEP,
                             "Entitlements": {name: True for name in entitlements}}]}
        self.daemon = Daemon(files={POLICY: policy, PREFERENCES: {"LocationServicesEnabledIn8.0": True},
                                    **(files or {})})
        os.chmod(os.path.join(self.daemon.root, "etc", "vantaged"), 0o755)
        self.addCleanup(self.daemon.close)
        self.daemon.wait_for_synchronous_service()
        # The registration service listens on a silo of its own, maybe after the synchronous one.
        registration = socket_path(REGISTRATION, self.daemon.root)

        def listening():
            with socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET) as probe:
                try:
                    probe.connect(registration)
                    return True
                except OSError:
                    return False
        self.assertTrue(wait_for(listening, 20), "the registration service does not listen")

    def internal(self, name, payload=None):
        with Connection(service=INTERNAL, root=self.daemon.root) as conn:
            reply = conn.request(name, payload)
            return None if reply is None else reply.payload()

    def attack(self, mode):
        result = os.path.join(self.daemon.root, "attack-" + mode)
        # The daemon takes the connection only after the connecting process has become the entitled program.
        self.daemon.signal(signal.SIGSTOP)
        try:
            attacker = subprocess.Popen([sys.executable, "-c", ATTACK, HERE, self.daemon.root, mode, result, SLEEP])
            self.addCleanup(attacker.wait)
            self.addCleanup(attacker.kill)
            self.assertTrue(wait_for(lambda: os.path.realpath(f"/proc/{attacker.pid}/exe") == SLEEP))
        finally:
            self.daemon.signal(signal.SIGCONT)
        self.assertTrue(wait_for(lambda: os.path.exists(result), 30), "the attacker's child did not finish")
        with open(result) as f:
            return attacker.pid, f.read()

    def test_a_socket_left_to_another_process_by_one_that_became_an_entitled_program_is_not_served(self):
        self.start(["com.veltrix.vantaged.authorizeapplications"])
        for mode in ("fork", "pass"):
            with self.subTest(mode):
                pid, outcome = self.attack(mode)
                self.assertEqual(outcome, "closed")
                self.daemon.wait_for_line(f"closing connection to pid {pid} on {INTERNAL}: sent by pid ")
                self.assertEqual(self.internal("getLocationServicesEnabledWithReplyBlock:"), {"state": 1})
        # The entitled program itself is still served: the daemon refuses no one else.
        self.assertIsNotNone(self.internal("pingDaemonWithReplyBlock:"))

    def test_one_process_holding_its_connections_leaves_room_for_another_of_its_user(self):
        self.start()
        path = os.path.join(self.daemon.root, "run", INTERNAL)
        greedy = subprocess.Popen([sys.executable, "-c", GREEDY, path, "256"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(greedy.wait)
        self.addCleanup(greedy.kill)
        self.assertEqual(greedy.stdout.readline().strip(), "ready")
        self.assertIsNotNone(self.internal("pingDaemonWithReplyBlock:"))
        self.daemon.wait_for_line(f"refused a connection from pid {greedy.pid}: too many connections from this process")
        greedy.stdout.close()

    def test_stalled_connections_that_fill_their_user_leave_room_for_a_ping_once_they_are_quiet(self):
        """Four processes hold 64 connections each, every place of their user, each connection having
        said one thing (a ping) and nothing more since: once they have been quiet 10 s, a ping of their
        user gets through (a connection of the process holding the most gives its place up)."""
        self.start()
        stalled = [subprocess.Popen([sys.executable, "-c", STALLED, HERE, self.daemon.root, "64"],
                                    stdout=subprocess.PIPE, text=True) for _ in range(4)]
        for process in stalled:
            self.addCleanup(process.wait)
            self.addCleanup(process.kill)
        self.assertEqual([process.stdout.readline().strip() for process in stalled], ["ready"] * 4)

        def ping():
            try:
                return self.internal("pingDaemonWithReplyBlock:") is not None
            except OSError:
                return False
        self.assertTrue(wait_for(ping, 40), "no ping got through")
        self.daemon.wait_for_line(f"places on {INTERNAL} are full: pid ")
        for process in stalled:
            process.stdout.close()

    def test_another_users_short_visits_leave_the_daemons_first_line_in_the_store(self):
        """Four processes of another user connect, register, subscribe and close again and again: what
        they make the daemon log is one budget of that user's, so a store of 1 MiB a file (the test's
        bound; the daemon's own is 64 MiB) keeps the daemon's first line."""
        if os.geteuid() != 0:
            self.skipTest("running a process as another user needs root")
        # The checkout may be where the other user cannot read (a home folder of mode 0700): the visitors
        # run from a copy of the client module in a folder of their own, and from there.
        folder = tempfile.mkdtemp(prefix="vantaged-visitor-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        shutil.copy(os.path.join(HERE, "vantaged_client.py"), folder)
        os.chmod(os.path.join(folder, "vantaged_client.py"), 0o644)
        visitor = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable]
        probe = subprocess.run(visitor + ["-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                                                "import vantaged_client", folder],
                               cwd=folder, capture_output=True, text=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("user nobody cannot run %s with the client module: %s" % (
                sys.executable, (probe.stderr.strip().splitlines() or ["status %d" % probe.returncode])[-1]))
        self.start(files={DEVELOPMENT: {"DiagnosticsRotateBytes": 1 << 20}})
        os.chmod(self.daemon.root, 0o755)
        store = os.path.join(self.daemon.root, LOG_STORE)
        with open(store, encoding="utf-8") as f:
            first = json.loads(f.readline())["message"]
        # About 7 KB of lines a visit without the budget: these visits would turn the store over several times.
        visitors = [subprocess.Popen(visitor + ["-c", VISITS, folder, self.daemon.root, "400", "60", "1"], cwd=folder,
                                     stdout=subprocess.PIPE, text=True) for _ in range(4)]
        for visitor in visitors:
            self.addCleanup(visitor.wait)
            self.addCleanup(visitor.kill)
        visits = [int((visitor.communicate(timeout=90)[0] or "0").split()[0]) for visitor in visitors]
        self.assertEqual(visits, [400] * 4)
        self.assertIsNotNone(self.internal("pingDaemonWithReplyBlock:"))
        self.assertTrue(first in kept_messages(store), "the daemon's first line is gone")
        self.daemon.wait_for_line("lines about the messages of user 65534 (the last from pid ")

    def test_an_authorized_apps_subscription_churn_leaves_the_daemons_first_line_in_the_store(self):
        """Two processes of an app the person authorized, of the daemon's own user, subscribe and
        unsubscribe as fast as they can: every line that makes the daemon log, in the client manager and
        on the services the subscription reaches (the location controller, the providers, the Wi-Fi
        logic), is that process's, so a store of 512 KiB a file (the test's bound; the daemon's own is
        64 MiB) keeps the daemon's first line and says what was left out."""
        python = os.path.realpath(sys.executable)
        policy = {"Rules": [{"UserID": os.geteuid(), "Executable": python,
                             "Entitlements": {"com.veltrix.vantaged.authorizeapplications": True}}]}
        self.start(files={POLICY: policy, DEVELOPMENT: {"DiagnosticsRotateBytes": 1 << 19}})
        app = install_app(self.daemon.root, "Churner", "com.example.churner")
        self.assertEqual(self.internal("setAuthorizationStatusByType:forBundleID:orBundlePath:replyBlock:",
                                       {"bundleID": "com.example.churner", "status": 3}), {})
        store = os.path.join(self.daemon.root, LOG_STORE)
        with open(store, encoding="utf-8") as f:
            first = json.loads(f.readline())["message"]
        churners = [subprocess.Popen([app, "-c", VISITS, HERE, self.daemon.root, "1000000", "30", "0"],
                                     stdout=subprocess.PIPE, text=True) for _ in range(2)]
        for churner in churners:
            self.addCleanup(churner.wait)
            self.addCleanup(churner.kill)
        changes = [int((churner.communicate(timeout=90)[0] or "0 0").split()[1]) for churner in churners]
        self.assertTrue(all(changes), changes)
        # The subscriptions reached the location controller: the churn is an authorized app's.
        self.daemon.wait_for_line("client 'com.example.churner' authorized for location; starting")
        self.assertIsNotNone(self.internal("pingDaemonWithReplyBlock:"))
        self.assertTrue(first in kept_messages(store), "the daemon's first line is gone")
        self.daemon.wait_for_line(f"lines about the messages of pid {churners[0].pid}")
        self.daemon.wait_for_line(f"lines about the messages of pid {churners[1].pid}")

    def test_a_silent_connection_to_the_companion_link_hears_nothing_and_is_closed_for_the_phone(self):
        self.start()
        self.daemon.wait_for_line("#Companion playing the watch, listening for the phone")
        with Connection(service=COMPANION_LINK, root=self.daemon.root, timeout=30) as silent:
            # The watch's hello (with its identifiers) goes only to a peer that said its own.
            self.assertIsNone(silent.receive())
        self.daemon.wait_for_line(f"#Companion closing the link to pid {os.getpid()}: no hello within 10 s")
        self.assertEqual(self.daemon.lines_with("#Companion link up"), [])
        # The place is free for the phone.
        with Connection(service=COMPANION_LINK, root=self.daemon.root) as phone:
            phone.send_raw({"Kind": "Hello"})
            self.assertEqual(phone.receive().body.get("Kind"), "Hello")
            self.daemon.wait_for_line("#Companion link up (watch end")

    def test_a_silent_program_that_reconnects_when_dropped_does_not_keep_the_phone_off_the_companion_link(self):
        self.start()
        self.daemon.wait_for_line("#Companion playing the watch, listening for the phone")
        path = os.path.join(self.daemon.root, "run", COMPANION_LINK)
        silent = subprocess.Popen([sys.executable, "-c", SILENT, path, "8"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(silent.wait)
        self.addCleanup(silent.kill)
        self.assertEqual(silent.stdout.readline().strip(), "ready")
        self.daemon.wait_for_line("#Companion link refused: ")
        for round in range(3):
            with self.subTest(round=round):
                with Connection(service=COMPANION_LINK, root=self.daemon.root, timeout=5) as phone:
                    try:
                        phone.send_raw({"Kind": "Hello"})
                        hello = phone.receive()
                    except OSError:
                        hello = None
                    self.assertIsNotNone(hello, "the phone was sent away")
                    self.assertEqual(hello.body.get("Kind"), "Hello")
                self.assertTrue(wait_for(lambda: len(self.daemon.lines_with("#Companion link down")) > round))
        silent.stdout.close()

    def test_a_flood_of_huge_unknown_names_leaves_the_first_lines_and_a_serving_daemon(self):
        self.start()
        store = os.path.join(self.daemon.root, LOG_STORE)
        with open(store, encoding="utf-8") as f:
            first = json.loads(f.readline())["message"]
        name = "kQJConnectionMessage" + "x" * 120 * 1024
        with Connection(root=self.daemon.root, timeout=60) as flood:
            for i in range(1400):
                flood.send(name + str(i))
            # The daemon has read every message once none waits in the socket (the lines they cause are
            # budgeted: the connection's end may be among those left out).
            self.assertTrue(wait_for(lambda: unread(flood.sock) == 0, 120), "the daemon stopped reading")
        self.assertIsNotNone(self.internal("pingDaemonWithReplyBlock:"))

        def kept():
            return kept_messages(store)
        self.assertTrue(first in kept(), "the daemon's first line is gone")
        # What was left out is said once the flood's connection has gone.
        self.daemon.wait_for_line("lines about the messages of pid")
        faults = [line for line in kept() if line.startswith("Got unhandled mesage of type")]
        self.assertTrue(faults)
        self.assertLess(len(faults), 100)
        # Each says its name was cut, and how long it was.
        self.assertTrue(all(re.search(r"\.\.\. \(cut, 1229\d\d bytes\)$", line) and len(line) < 400
                            for line in faults), faults[:2])


if __name__ == "__main__":
    unittest.main()
