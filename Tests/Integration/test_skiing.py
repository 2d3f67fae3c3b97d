"""Skiing through the real daemon on the simulated SPU watch (hardware 68, which has workouts) whose profile
adds the skiing bit 29 ("ExtraMotionCapabilities"): a client starts a skiing workout (type 23) and a client
subscribed to ski updates gets the session's first entry at once; the catch-up query answers it too; ending
the workout sends ski transition 5. With the motion setting "SimulateSkiWorkout" the simulator's run comes
through end to end: low power (ski transition 3), the simulated coprocessor's ski alarm 30 s later, the
wake, and the fabricated run as the subscriber's next update. Through the client tool, a second session
begins with its own first entry: the totals carried on, none of the previous run's speeds or slope."""
import json
import os
import subprocess
import sys
import time
import unittest

from test_workout import DaemonCase
from vantaged_client import DEFAULT_CLASSES, IS_REPLY

START, STOP = "kQJConnectionMessageWorkoutStart", "kQJConnectionMessageWorkoutStop"
UPDATE, QUERY = "kQJConnectionMessageSkiDataUpdate", "kQJConnectionMessageSkiDataQuery"
SKIING = 23
SKI_BIT = 1 << 29
SESSION = bytes(range(16))
SESSION_TEXT = "00010203-0405-0607-0809-0A0B0C0D0E0F"
CLASSES = DEFAULT_CLASSES | {"JXSkiData"}
TOOL = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "Tools",
                    "location-client", "vantaged-client")


def ski_records(client, timeout=30.0):
    """The records of the next ski update pushed to client."""
    deadline = time.monotonic() + timeout
    client.conn.sock.settimeout(0.5)
    try:
        while time.monotonic() < deadline:
            for message in client.pushed:
                if message.name == UPDATE:
                    client.pushed.remove(message)
                    return message.payload(CLASSES)["JXSkiKeyDataArray"]
            try:
                message = client.conn.receive()
            except (TimeoutError, OSError):
                continue
            if message is not None:
                client.pushed.append(message)
    finally:
        client.conn.sock.settimeout(None)
    raise AssertionError("no ski update")


def ski_query(client, since):
    message_id = client.conn.send(QUERY, {"JXSkiKeyDataRecord": since}, wants_reply=True)
    while True:
        message = client.conn.receive()
        if message.flags & IS_REPLY and message.reply_id == message_id:
            return message.payload(CLASSES)["JXSkiKeyDataArray"]
        client.pushed.append(message)


def workout():
    return {"JXWorkoutAttributes": {"JXWorkoutSessionId": SESSION, "JXWorkoutType": SKIING,
                                    "JXWorkoutLocationType": 2}}


class SkiingCase(DaemonCase):
    extra_capabilities = SKI_BIT

    def start_skiing(self):
        skier, watcher = self.connect(), self.connect()
        watcher.conn.send(UPDATE, {"kQJConnectionMessageSubscribeKey": True})
        self.assertEqual(skier.request(START, workout())["JXReturnCode"], 7)
        first = ski_records(watcher)
        self.assertEqual(len(first), 1)
        return skier, watcher, first[0]


class SkiSessionTest(SkiingCase):
    def test_a_skiing_workout_gives_its_first_entry_and_ends_with_transition_5(self):
        skier, watcher, first = self.start_skiing()
        self.assertEqual(first["kJXSkiDataCodingKeySessionId"].upper(), SESSION_TEXT)
        self.assertEqual(first["kJXSkiDataCodingKeyDistance"], 0)
        self.assertEqual(first["kJXSkiDataCodingKeyStartDate"], first["kJXSkiDataCodingKeyEndDate"])
        # The catch-up query from nothing answers the history: that entry.
        since = dict(first, kJXSkiDataCodingKeyRecordId=0, kJXSkiDataCodingKeySourceId="",
                     kJXSkiDataCodingKeySessionId="")
        answer = ski_query(watcher, since)
        self.assertEqual([r["kJXSkiDataCodingKeySessionId"].upper() for r in answer], [SESSION_TEXT])
        self.assertEqual(skier.request(STOP, workout())["JXReturnCode"], 7)
        self.daemon.wait_for_line("Sending ski transition 5")


class SimulatedRunTest(SkiingCase):
    settings = {"SimulateSkiWorkout": True}

    def test_the_simulators_run_reaches_the_subscriber(self):
        skier, watcher, first = self.start_skiing()
        self.daemon.wait_for_line("Sending ski transition 3")
        run = ski_records(watcher, timeout=110)
        self.assertEqual(len(run), 1)
        self.assertGreaterEqual(run[0]["kJXSkiDataCodingKeyDistance"], 261)
        self.assertLessEqual(run[0]["kJXSkiDataCodingKeyDistance"], 300)
        self.assertGreaterEqual(run[0]["kJXSkiDataCodingKeyElevationDescent"], 171)
        self.assertEqual(run[0]["kJXSkiDataCodingKeySessionId"], first["kJXSkiDataCodingKeySessionId"])
        self.assertEqual(skier.request(STOP, workout())["JXReturnCode"], 7)
        self.daemon.wait_for_line("Sending ski transition 5")

    def test_the_client_tools_next_session_begins_with_its_own_first_entry(self):
        def skiing(count, timeout):
            result = subprocess.run([sys.executable, TOOL, "skiing", "--count", str(count), "--timeout",
                                     str(timeout), "--root", self.daemon.root], capture_output=True, text=True,
                                    timeout=timeout + 30)
            lines = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]
            (session,) = [e["session"] for e in lines if e["event"] == "workout"]
            return session, [e for e in lines if e["event"] == "ski"], result

        session, records, result = skiing(2, 150)
        self.assertEqual([r["session"].upper() for r in records], [session] * 2, result.stdout + result.stderr)
        self.assertGreater(records[1]["averageSpeed"], 0, records)
        self.daemon.wait_for_line("Sending ski transition 5")
        # The next session prints its own first entry first (not the previous session's last record),
        # with the totals carried on and no speeds or slope of the previous run.
        session, (first,), result = skiing(1, 30)
        self.assertEqual(first["session"].upper(), session, result.stdout)
        self.assertEqual(first["startDate"], first["endDate"])
        self.assertEqual((first["averageSpeed"], first["maxSpeed"], first["slope"]), (0, 0, 0), first)
        self.assertEqual((first["distance"], first["descent"]), (records[1]["distance"], records[1]["descent"]))


if __name__ == "__main__":
    unittest.main()
