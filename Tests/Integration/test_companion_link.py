"""Two daemons in two roots: the one with a companion device profile plays the phone and links to the
watch over the companion link; the paired phone's connection state follows the link."""
import os
import signal
import tempfile
import unittest

from vantaged_harness import Daemon

PROFILE = "etc/vantaged/device.plist"


class CompanionLink(unittest.TestCase):
    def test_the_phone_links_to_the_watch_and_the_watch_sees_it_go(self):
        watch = Daemon()
        phone = None
        try:
            watch.wait_until_running()
            watch.wait_for_line("#Companion playing the watch, listening for the phone")
            socket_path = os.path.join(watch.root, "run", "com.veltrix.vantaged.companion-link")
            self.assertTrue(os.path.exists(socket_path))
            phone = Daemon(files={PROFILE: {"Answers": {"watch-companion": True,
                                                        "CompanionLinkWatchRoot": watch.root}}})
            phone.wait_for_line("#Companion playing the phone, linking to " + socket_path)
            phone.wait_for_line("#Companion link up (phone end")
            watch.wait_for_line("#Companion link up (watch end")
            # The companion notifier's connection state (notification 5) follows the link on both ends.
            watch.wait_for_line("#Companion paired device connected")
            phone.wait_for_line("#Companion paired device connected")
            # The location streamer runs on the phone only: it announces itself at start.
            phone.wait_for_line("#Stream Sending alive again")
            self.assertEqual(watch.lines_with("#Stream Sending alive again"), [])

            phone.signal(signal.SIGTERM)
            self.assertEqual(phone.wait(), 1)
            watch.wait_for_line("#Companion link down (watch end)")
            watch.wait_for_line("#Companion paired device disconnected")
            self.assertIsNone(watch.proc.poll())
        finally:
            if phone:
                phone.close()
            watch.close()

    def test_a_phone_starts_before_its_watch_and_links_once_the_watch_is_up(self):
        root = tempfile.mkdtemp(prefix="vantaged-it-")  # the watch's, which starts later
        phone = Daemon(files={PROFILE: {"Answers": {"watch-companion": True,
                                                    "CompanionLinkWatchRoot": root}}})
        watch = None
        try:
            phone.wait_until_running()
            self.assertEqual(phone.lines_with("#Companion link up"), [])
            watch = Daemon(root=root)
            watch.wait_for_line("#Companion link up (watch end")
            phone.wait_for_line("#Companion link up (phone end")
        finally:
            phone.close()
            if watch:
                watch.close()


if __name__ == "__main__":
    unittest.main()
