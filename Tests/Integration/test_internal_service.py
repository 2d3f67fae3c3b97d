"""The internal service of the real daemon through vantagectl: a caller that the policy entitles sets an
app's authorization and reads it back; without the entitlement the daemon refuses with code 2. Switching
location services says what it did, and a running client tool, whose connection the switch going off
ends, says that it was switched off; a daemon still starting (its lock taken, its socket not made yet) is
waited for."""
import json
import os
import socket
import subprocess
import sys
import time
import unittest

from vantaged_harness import PREFERENCES, Daemon

POLICY = "etc/vantaged/entitlements.plist"
CLIENT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "Tools",
                      "location-client", "vantaged-client")


def policy(entitlements):
    return {"Rules": [{"UserID": os.geteuid(),
                       "Executable": os.path.realpath(os.environ["VANTAGECTL_BINARY"]),
                       "Entitlements": {name: True for name in entitlements}}]}


class InternalServiceTest(unittest.TestCase):
    def vantagectl(self, daemon, *args):
        env = dict(os.environ, VANTAGED_ROOT=daemon.root)
        return subprocess.run([os.environ["VANTAGECTL_BINARY"], *args], env=env, capture_output=True,
                              text=True, timeout=30)

    def start(self, entitlements):
        daemon = Daemon(files={POLICY: policy(entitlements), PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        os.chmod(os.path.join(daemon.root, "etc", "vantaged"), 0o755)
        daemon.wait_for_synchronous_service()
        return daemon

    def test_an_entitled_caller_sets_and_reads_an_apps_authorization(self):
        daemon = self.start(["com.veltrix.vantaged.authorizeapplications",
                             "com.veltrix.vantaged.effective_bundle"])
        try:
            result = self.vantagectl(daemon, "authorization", "com.example.tool", "wheninuse")
            self.assertEqual(result.returncode, 0, result.stderr)
            result = self.vantagectl(daemon, "authorization", "com.example.tool")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("status: 4", result.stdout)
            self.assertIn("authorization: wheninuse", result.stdout)
            result = self.vantagectl(daemon, "ping")
            self.assertEqual(result.returncode, 0, result.stderr)
            daemon.wait_for_line("#Spi, New connection by process id")
            # Shutting the daemon down needs an entitlement of its own.
            result = self.vantagectl(daemon, "call", "shutdownDaemonWithReplyBlock:")
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIsNone(daemon.proc.poll())
        finally:
            daemon.close()

    def test_a_bundle_identifier_in_the_form_of_a_client_key_is_refused(self):
        """"com.veltrix.vantaged.bundle-<path>" is the key of the location bundle at <path>: named as an app,
        it would change that bundle's record. The service refuses it, read or set, and the record stays."""
        daemon = self.start(["com.veltrix.vantaged.authorizeapplications",
                             "com.veltrix.vantaged.effective_bundle"])
        try:
            routine = os.path.join(daemon.root, "System/Library/LocationBundles/Routine.bundle")
            read = ("call", "getAuthorizationStatusForBundleID:orBundlePath:replyBlock:", "bundlePath=" + routine)
            before = self.vantagectl(daemon, *read)
            self.assertEqual(before.returncode, 0, before.stderr)
            for identifier in ("com.veltrix.vantaged.bundle-" + routine,
                               "com.veltrix.vantaged.executable-/usr/bin/python3"):
                for args in ((identifier, "denied"), (identifier,)):
                    with self.subTest(args=args):
                        result = self.vantagectl(daemon, "authorization", *args)
                        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                        self.assertIn("failed with code 0 (a bundle identifier cannot begin with "
                                      + identifier[:identifier.index("-") + 1], result.stderr)
            daemon.wait_for_line("refusing bundle identifier 'com.veltrix.vantaged.bundle-")
            self.assertEqual(self.vantagectl(daemon, *read).stdout, before.stdout)
            # A plain identifier is still set.
            result = self.vantagectl(daemon, "authorization", "com.example.tool", "denied")
            self.assertEqual(result.returncode, 0, result.stderr)
        finally:
            daemon.close()

    def test_the_statistics_request_raises_the_notice_of_the_hub(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        daemon = self.start(["com.veltrix.vantaged.diagnostics"])
        agent = None
        try:
            daemon.wait_for_line("prompt agent socket at")
            env = dict(os.environ, VANTAGED_ROOT=daemon.root)
            agent = subprocess.Popen([agent_binary, "--answer", "dismiss", "--count", "1"], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
            daemon.wait_for_line("prompt agent connected")
            result = self.vantagectl(daemon, "call", "displayStatisticsWithReplyBlock:")
            self.assertEqual(result.returncode, 0, result.stderr)
            out, _ = agent.communicate(timeout=10)
            self.assertIn("== Location Stats", out)
        finally:
            if agent and agent.poll() is None:
                agent.kill()
                agent.wait()
            daemon.close()

    def test_a_prompt_agent_that_never_reads_holds_up_no_call(self):
        """An agent connected to the alert socket that reads nothing, and the prompt agent waiting at its
        question, while a caller raises the statistics notice far more often than a socket holds: every
        call is answered, and the waiting agent's answer still comes through."""
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        daemon = self.start(["com.veltrix.vantaged.diagnostics"])
        lazy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        asking = None
        try:
            daemon.wait_for_line("prompt agent socket at")
            lazy.connect(os.path.join(daemon.root, "run", "vantaged-alerts.socket"))
            daemon.wait_for_count("prompt agent connected", 1)
            env = dict(os.environ, VANTAGED_ROOT=daemon.root)
            asking = subprocess.Popen([agent_binary, "--count", "1"], env=env, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            daemon.wait_for_count("prompt agent connected", 2)
            for call in range(600):
                result = self.vantagectl(daemon, "call", "displayStatisticsWithReplyBlock:")
                self.assertEqual(result.returncode, 0, "call %d: %s" % (call + 1, result.stderr))
            self.assertEqual(self.vantagectl(daemon, "ping").returncode, 0)
            # The question is answered (dismissed) long after the first notice came.
            out, _ = asking.communicate("\n", timeout=20)
            self.assertEqual(asking.returncode, 0, out)
            self.assertIn("== Location Stats", out)
            self.assertIsNone(daemon.proc.poll())
        finally:
            lazy.close()
            if asking and asking.poll() is None:
                asking.kill()
                asking.wait()
            daemon.close()

    def test_the_gesture_switch_leaves_one_motion_state_record_of_its_caller(self):
        daemon = self.start(["com.veltrix.vantaged.authorizeapplications"])
        try:
            result = self.vantagectl(daemon, "call", "setGestureServiceEnabled:replyBlock:", "enabled=false")
            self.assertEqual(result.returncode, 0, result.stderr)
            line = daemon.wait_for_line("is setting ear gesture service to disabled")
            sink = os.path.join(daemon.root, "var/mobile/Library/Logs/MTX/vantaged-metrics.jsonl")
            records = []
            deadline = time.monotonic() + 5
            while not records and time.monotonic() < deadline:
                if os.path.exists(sink):
                    with open(sink) as f:
                        records = [json.loads(l) for l in f if '"identifier":"0xa0007"' in l]
                time.sleep(0.1)
            self.assertEqual(len(records), 1, records)
            self.assertEqual(records[0]["type"], "MotionState")
            metric = records[0]["metric"]
            # The caller named in the switch's line is the record's requester; the value is the one set.
            self.assertTrue(metric.get("bundleId"), metric)
            self.assertIn(metric["bundleId"], line)
            self.assertFalse(metric.get("enabled", False), metric)
        finally:
            daemon.close()

    def test_a_failed_call_says_the_daemons_reason(self):
        daemon = self.start(["com.veltrix.vantaged.diagnostics"])
        try:
            result = self.vantagectl(daemon, "call", "noSuchOperation:")
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("vantagectl: noSuchOperation: failed with code 0 (unknown operation)", result.stderr)
            # The legacy log's output is off: it has nothing to dump, and the caller hears so.
            result = self.vantagectl(daemon, "dump-logs", "before the walk")
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("dumpLogsWithDescription:replyBlock: failed with code 0 (could not dump log file",
                          result.stderr)
            daemon.wait_for_line("could not dump log file")
            result = self.vantagectl(daemon, "location-services", "maybe")
            self.assertEqual(result.returncode, 64, result.stderr)
            self.assertIn("vantagectl: location-services takes on or off (or nothing, to read it), not 'maybe'",
                          result.stderr)
        finally:
            daemon.close()

    def test_a_dump_with_legacy_logging_on_brings_the_buffer_the_file_and_the_cache_database(self):
        """With legacy logging switched on, a dump request puts the legacy log's buffer and current file and,
        with "LogVerbenametry", a copy of the cache database into the crash-report folder before the
        reply, and the log goes on in a new file."""
        prefs = {"LocationServicesEnabledIn8.0": True, "LogLegacySorrel": 20000000, "LogFileLevel": 3,
                 "LogBufferLevel": 3, "LogBufferSize": 100000, "LogVerbenametry": True}
        daemon = Daemon(files={POLICY: policy(["com.veltrix.vantaged.diagnostics"]), PREFERENCES: prefs})
        try:
            os.chmod(os.path.join(daemon.root, "etc", "vantaged"), 0o755)
            daemon.wait_for_synchronous_service()
            current = os.path.join(daemon.root, "var/root/Library/Caches/vantaged/vantaged.log")
            self.assertTrue(os.path.isfile(current))
            result = self.vantagectl(daemon, "dump-logs", "legacy logging on")
            self.assertEqual(result.returncode, 0, result.stderr)
            crash = os.path.join(daemon.root, "var/mobile/Library/Logs/CrashReporter")
            names = sorted(os.listdir(crash))
            dumps = [n for n in names if n.startswith("vantaged_") and n.endswith(".log")]
            self.assertEqual(len(dumps), 2, names)  # the buffer's and the file's
            self.assertIn("cache_encryptedC.db", names)
            with open(os.path.join(crash, "cache_encryptedC.db"), "rb") as f:
                self.assertEqual(f.read(16), b"SQLite format 3\x00")
            # The moved file's place is taken by a new one that starts with its header.
            with open(current, errors="replace") as f:
                self.assertIn("Begin settings dump", f.read())
            largest = max(os.path.getsize(os.path.join(crash, n)) for n in dumps)
            self.assertLess(os.path.getsize(current), largest)
        finally:
            daemon.close()

    def test_without_the_entitlement_the_call_is_refused_with_code_2(self):
        daemon = self.start(["com.veltrix.vantaged.effective_bundle"])
        try:
            result = self.vantagectl(daemon, "authorization", "com.example.tool", "always")
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn("failed with code 2", result.stderr)
            daemon.wait_for_line("they shall not pass")
            result = self.vantagectl(daemon, "authorization", "com.example.tool")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("authorization: notdetermined", result.stdout)
        finally:
            daemon.close()

    def test_an_entitled_shutdown_request_ends_the_daemon(self):
        daemon = self.start(["com.veltrix.vantaged.shutdown"])
        try:
            result = self.vantagectl(daemon, "call", "shutdownDaemonWithReplyBlock:")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(daemon.wait(), 1, "a forced shutdown")
            self.assertEqual(len(daemon.lines_with("#Spi, Daemon shutdown requested by")), 1)
        finally:
            daemon.close()

    def test_the_switch_says_what_it_did_and_a_running_client_that_it_was_switched_off(self):
        agent_binary = os.environ.get("VANTAGED_PROMPT_BINARY")
        if not agent_binary:
            self.skipTest("VANTAGED_PROMPT_BINARY is not set")
        daemon = self.start(["com.veltrix.vantaged.authorizeapplications"])
        client = None
        try:
            daemon.wait_for_line("prompt agent socket at")
            client = subprocess.Popen([sys.executable, CLIENT, "locations", "--root", daemon.root, "--prompt-agent",
                                       agent_binary], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            seen = []
            while not any('"subscribed"' in line for line in seen):
                line = client.stdout.readline()
                self.assertTrue(line, seen)  # the tool ended before it subscribed
                seen.append(line)
            off = self.vantagectl(daemon, "location-services", "off")
            self.assertEqual((off.returncode, off.stdout, off.stderr), (0, "location services: off\n", ""))
            out, err = client.communicate(timeout=30)
            self.assertEqual(client.returncode, 2, out + err)
            self.assertIn("vantaged closed the connection: location services were switched off", err)
            self.assertIn("location-services on` turns them back on", err)
            on = self.vantagectl(daemon, "location-services", "on")
            self.assertEqual((on.returncode, on.stdout), (0, "location services: on\n"), on.stderr)
            self.assertIn("state: 1", self.vantagectl(daemon, "location-services").stdout)
        finally:
            if client and client.poll() is None:
                client.kill()
                client.wait()
            daemon.close()

    def test_a_daemon_still_starting_is_waited_for(self):
        daemon = Daemon(files={POLICY: policy(["com.veltrix.vantaged.authorizeapplications"]),
                               PREFERENCES: {"LocationServicesEnabledIn8.0": True}})
        try:
            os.chmod(os.path.join(daemon.root, "etc", "vantaged"), 0o755)
            lock = os.path.join(daemon.root, "run", "vantaged.lock")
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                try:
                    with open(lock) as f:
                        if f.read().strip() == str(daemon.proc.pid):
                            break
                except OSError:
                    pass
                time.sleep(0.005)
            # The daemon holds its root; its synchronous service comes a moment later.
            self.assertFalse(os.path.exists(os.path.join(daemon.root, "run", "com.veltrix.vantaged.synchronous")))
            result = self.vantagectl(daemon, "location-services", "off")
            self.assertEqual((result.returncode, result.stdout), (0, "location services: off\n"), result.stderr)
        finally:
            daemon.close()


if __name__ == "__main__":
    unittest.main()
