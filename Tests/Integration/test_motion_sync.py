"""Motion calibration sync between two daemons under one pairing key: after its first unlock the phone
seeds its record from the PAL of its "userinfo" store and sends it to the watch, whose operating system
(9.0 in its profile) takes the quick-switch protocol; the watch hands the PAL to its calorie profile
("userinfo" in its root) and the phone keeps the record with its version in its backup store "user"."""
import os
import plistlib
import subprocess
import tempfile
import time
import unittest

from vantaged_harness import Daemon

PROFILE = "etc/vantaged/device.plist"
KEY = "5a" * 32
USERINFO = "var/root/Library/Caches/vantaged/userinfo.plist"
USER = "var/mobile/Library/vantaged/user.plist"
PAL = "JXVerbenameterSetUserPal"

HERE = os.path.dirname(os.path.abspath(__file__))
WORLD_WATCH = os.path.join(HERE, "..", "..", "Resources", "Device", "WatchWorld.plist")


def watch_profile():
    """The world's watch (its coprocessor runs the calorie profile) with a system version that takes the
    quick-switch protocol."""
    with open(WORLD_WATCH, "rb") as f:
        profile = plistlib.load(f)
    profile["SystemVersion"] = {"ProductName": "Veltrix OS", "ProductVersion": "9.0",
                                "ProductBuildVersion": "9A100"}
    profile.pop("HID", None)
    return profile


def provisioned_root(key):
    root = tempfile.mkdtemp(prefix="vantaged-it-")
    subprocess.run([os.environ["PAIRSYNC_PHONE_BINARY"], "provision", root, key], check=True, timeout=30)
    return root


def read_plist(path):
    try:
        with open(path, "rb") as f:
            return plistlib.load(f)
    except (OSError, plistlib.InvalidFileException):
        return None


def wait_for(what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = what()
        if value is not None:
            return value
        time.sleep(0.2)
    return None


class MotionSync(unittest.TestCase):
    def test_the_phone_seeds_its_record_from_the_pal_and_the_watch_takes_it(self):
        watch = Daemon(root=provisioned_root(KEY), log="all", files={PROFILE: watch_profile()})
        phone = None
        try:
            watch.wait_for_line("#Companion playing the watch, listening for the phone")
            phone = Daemon(root=provisioned_root(KEY), log="all",
                           files={PROFILE: {"HardwareModel": "Handora8,1",
                                            "Answers": {"watch-companion": True,
                                                        "CompanionLinkWatchRoot": watch.root}},
                                  USERINFO: {PAL: 1.75}})
            phone.wait_for_line("Loaded Motion Cals from PAL")
            phone.wait_for_line("quickswitch protocol 1")
            phone.wait_for_line("Companion sent calibrations to watch")
            watch.wait_for_line("Watch received motion calibrations from companion")
            watch.wait_for_line("Completed persistence of motion cals to disk on watch.")

            def watch_pal():
                stored = read_plist(os.path.join(watch.root, USERINFO))
                return stored.get(PAL) if stored and PAL in stored else None
            self.assertAlmostEqual(wait_for(watch_pal), 1.75, places=5)

            backup = read_plist(os.path.join(phone.root, USER))
            self.assertIsNotNone(backup)
            self.assertEqual(backup.get("CalibrationVersion"), 1)
            self.assertAlmostEqual(backup.get(PAL), 1.75, places=5)
        finally:
            if phone:
                phone.close()
            watch.close()


if __name__ == "__main__":
    unittest.main()
