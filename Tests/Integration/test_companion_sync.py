"""Two daemons over the companion link, both provisioned with one pairing key: the companion notifier of
each publishes the other connected with its model identifier, and the phone's one ping reaches the watch
through the authenticated motion channel. A phone that holds another key is not heard."""
import os
import subprocess
import tempfile
import unittest

from vantaged_harness import Daemon

PROFILE = "etc/vantaged/device.plist"
KEY = "5a" * 32
OTHER_KEY = "a5" * 32


def provisioned_root(key):
    root = tempfile.mkdtemp(prefix="vantaged-it-")
    subprocess.run([os.environ["PAIRSYNC_PHONE_BINARY"], "provision", root, key], check=True, timeout=30)
    return root


class CompanionSync(unittest.TestCase):
    def start(self, phone_key):
        watch = Daemon(root=provisioned_root(KEY), log="all")
        watch.wait_for_line("#Companion playing the watch, listening for the phone")
        phone = Daemon(root=provisioned_root(phone_key), log="all",
                       files={PROFILE: {"HardwareModel": "Handora8,1",
                                        "Answers": {"watch-companion": True,
                                                    "CompanionLinkWatchRoot": watch.root}}})
        return watch, phone

    def test_both_ends_are_connected_and_the_ping_reaches_the_watch(self):
        watch, phone = self.start(KEY)
        try:
            watch.wait_for_line("Paircast connection update,status,1,")
            watch.wait_for_line("modelID,Handora8,1")
            phone.wait_for_line("Paircast connection update,status,1,")
            phone.wait_for_line("modelID,VXSim1,1")
            phone.wait_for_line("Sending message,type,15,")
            watch.wait_for_line("Received companion message,type,15")
        finally:
            phone.close()
            watch.close()

    def test_a_phone_with_another_key_is_not_heard(self):
        watch, phone = self.start(OTHER_KEY)
        try:
            phone.wait_for_line("Sending message,type,15,")
            watch.wait_for_line("#pairsync dropping a message that failed authentication")
            self.assertEqual(watch.lines_with("Received companion message,type,15"), [])
        finally:
            phone.close()
            watch.close()


if __name__ == "__main__":
    unittest.main()
