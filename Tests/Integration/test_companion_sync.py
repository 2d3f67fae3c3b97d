"""Two daemons over the companion link, both provisioned with one pairing key: the companion notifier of
each publishes the other connected with its model identifier, and the phone's one ping reaches the watch
through the authenticated motion channel. A phone that holds another key is not heard. The phone set up
by docs/Simulation.md's own steps ("A phone beside the watch") starts without an error or a fault."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from vantaged_harness import Daemon

PROFILE = "etc/vantaged/device.plist"
REPOSITORY = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOC = os.path.join(REPOSITORY, "docs", "Simulation.md")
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


    def test_the_phone_the_simulation_doc_sets_up_starts_without_an_error_or_a_fault(self):
        steps = doc_phone_steps()
        watch_root, phone_root = tempfile.mkdtemp(prefix="vantaged-it-"), tempfile.mkdtemp(prefix="vantaged-it-")
        shutil.rmtree(phone_root)  # the steps make it
        script = (steps.replace("$PWD/.state", watch_root).replace(".state", watch_root)
                  .replace("/tmp/phone", phone_root)
                  .replace("build/default/Tools/pairsync-phone/pairsync-phone", os.environ["PAIRSYNC_PHONE_BINARY"]))
        subprocess.run(["bash", "-euc", script], cwd=REPOSITORY, check=True, timeout=60)
        watch = Daemon(root=watch_root, log="all")
        phone = None
        try:
            watch.wait_for_line("#Companion playing the watch, listening for the phone")
            phone = Daemon(root=phone_root, log="all")
            phone.wait_for_line("Paircast connection update,status,1,")
            watch.wait_for_line("Received companion message,type,15")
            self.assertEqual([l for l in phone.lines if "<Fault>" in l or "<Error>" in l], [])
        finally:
            if phone:
                phone.close()
            watch.close()


def doc_phone_steps():
    """The shell steps of docs/Simulation.md's "A phone beside the watch" up to the phone's start (left to
    the test): the indented block's lines, unindented."""
    with open(DOC) as f:
        text = f.read()
    section = text[text.index("### A phone beside the watch"):]
    block = re.search(r"^((?:    .*\n)+)", section[section.index("    KEY="):]).group(1)
    lines = [line[4:] for line in block.splitlines()]
    return "\n".join(line for line in lines if not line.startswith("VANTAGED_ROOT=")) + "\n"


if __name__ == "__main__":
    unittest.main()
