"""Calibrations in the simulated watch world, a watch that has been set up (its system services' bundles,
location services on): the gyro's mini calibration runs through a night on the charger with the display
off and ends successfully, not aborted by a moving alarm that fires at once; stride calibration is
authorized ("MotionCalibration") and forces its fixes during an outdoor walking workout. Each world is
the walk of the resources with changes of its own (Tests/Integration/test_world.py runs the walk)."""
import os
import plistlib
import shutil
import sys
import tempfile
import time
import unittest

from test_motion_alarms import Client
from test_world import SPEED, World, scenario_elsewhere

OUTDOOR_WALK, OUTDOOR = 15, 2


class WorldCalibrationTest(unittest.TestCase):
    def setUp(self):
        if not os.environ.get("FAKE_SATD_BINARY"):
            self.skipTest("FAKE_SATD_BINARY is not set")
        self.world = None
        self.work = tempfile.mkdtemp(prefix="vantaged-world-calibration-")
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.close()
        if self.world:
            self.world.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_a_gyro_calibration_runs_through_a_night_on_the_charger(self):
        # A minute's walk, then six hours still on the charger with the display off. The daemon's clocks
        # keep real time while the world runs 30 times faster: the stillness it waits for before a run is
        # set to a few seconds, the run keeps its 120 s.
        path = scenario_elsewhere(self.work, track=[[0, 0, 0, 0], [60, 0, 80, 0], [21660, 0, 80, 0],
                                                    [21720, 0, 0, 0]],
                                  night={"start": 70, "end": 21600})
        self.world = World(path, settings={"GyroCalibrationStaticWait": 5.0})
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        daemon = self.world.daemon

        def controller():
            # The controller's own lines (its readiness, runs, aborts and timers), last: what a failure
            # says of the log ends with them (Tools/failed-test-lines shows a failure's last lines).
            return "\n".join(line for line in daemon.lines if "sensor calibration" in line or "aborted,reason,"
                             in line or "BatteryReady," in line or "timer" in line.lower() and "static" in
                             line.lower())

        def wait(text, timeout):
            try:
                daemon.wait_for_line(text, timeout=timeout)
            except AssertionError:
                self.fail("no line with %r within %d s (daemon %s); the controller said:\n%s" % (
                    text, timeout, "running" if daemon.proc.poll() is None else "ended", controller()))

        wait("BatteryReady,1,ThermalReady,1,DisplayReady,1", 30)
        wait("Static timer fired", 30)
        began = time.monotonic()
        wait("Stopped sensor calibration, fState, 2, successful, 1", 180)
        self.assertGreater(time.monotonic() - began, 100, "the run took its time:\n" + controller())
        # No run was aborted by a moving alarm that fired at once (the coprocessor's still and moving
        # alarms follow its motion states). Only the controller's abort line counts: other lines may name
        # a movement notification.
        self.assertFalse([line for line in daemon.lines_with("aborted,reason,") if ",Movement" in line],
                         controller())
        self.assertIsNone(daemon.proc.poll())

    def test_stride_calibration_forces_its_fixes_in_an_outdoor_walk(self):
        self.world = World()
        self.assertEqual(self.world.made.returncode, 0, self.world.made.stderr)
        daemon = self.world.daemon
        # Authorized as a system service of a watch that has been set up.
        try:
            daemon.wait_for_line("EnableLocationServices,Success,AllChecksPassed", timeout=30)
        except AssertionError:
            self.fail("the calibrator was never authorized; its checks said:\n" +
                      "\n".join(daemon.lines_with("EnableLocationServices,")))
        # A check at start-up that ran before the authorization cache was filled may say disabled; once
        # authorized, none does.
        checks = daemon.lines_with("EnableLocationServices,")
        passed = next(i for i, line in enumerate(checks) if "AllChecksPassed" in line)
        self.assertFalse([line for line in checks[passed:] if ",Fail," in line], checks)
        policy = os.path.join(self.world.root, "etc", "vantaged", "entitlements.d", "calibration-test.plist")
        os.makedirs(os.path.dirname(policy), exist_ok=True)
        with open(policy, "wb") as f:
            plistlib.dump({"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                                      "Entitlements": {"com.veltrix.vantaged.activity": True,
                                                       "com.veltrix.vantaged.verbenametry": True}}]}, f)
        os.chmod(policy, 0o644)
        client = Client(self.world.root)
        self.clients.append(client)
        client.conn.send("LocationManager/kQJConnectionMessageRegistration",
                         {"kQJConnectionMessageClientSDKKey": 0x000B0000})
        daemon.wait_for_line("QJDaemonClient registered")
        workout = {"JXWorkoutAttributes": {"JXWorkoutSessionId": bytes(range(16)), "JXWorkoutType": OUTDOOR_WALK,
                                           "JXWorkoutLocationType": OUTDOOR}}
        reply = client.request("kQJConnectionMessageWorkoutStart", workout)
        self.assertEqual(reply.get("JXReturnCode"), 7, reply)
        daemon.wait_for_line("setSession,oldSession,0,newSession,%d" % OUTDOOR_WALK)
        daemon.wait_for_line("LocationStateNew,3")
        # The calibration's track finder follows the world's fixes (here at 30 times the walk's pace, so
        # its tracks end on their speed: a calibration needs the world at real speed, and the odometer's
        # GNSS entries, which the odometer notifier does not publish yet).
        daemon.wait_for_line("Type,QJ-GPS-Filtered", timeout=30)
        self.assertIsNone(daemon.proc.poll())
        self.assertEqual(SPEED, self.world.speed)


if __name__ == "__main__":
    unittest.main()
