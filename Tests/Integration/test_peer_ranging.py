"""Peer ranging through the running daemon: a registered location client (this Python, named in the policy)
asks to range one peer. The session hands the request to the peer-ranging service, which starts ranging
on the simulated Wi-Fi manager with the client's timeout, and the client hears the request processed with
its peer. A process without "com.veltrix.vantaged.peer_ranging" hears one error of code 1 for each peer
and nothing starts."""
import os
import plistlib
import socket
import sys
import time
import unittest

from vantaged_client import registered_connection, unarchive
from vantaged_harness import PREFERENCES, Daemon

POLICY = "etc/vantaged/entitlements.plist"
ENTITLEMENT = "com.veltrix.vantaged.peer_ranging"
PEER_RANGING = "kQJConnectionMessagePeerRanging"
PEERS_KEY = "kQJConnectionMessageRangingPeersKey"
PROCESSED = "kQJConnectionMessagePeerRangingRequestProcessed"
ERROR = "kQJConnectionMessagePeerRangingError"
CLASSES = {"PVArray", "PVDictionary", "PVString", "PVData", "PVNumber", "_QJRangingPeer", "PVError"}
PROVIDER_WIFI, PROVIDER_PEER_RANGING = 1 << 1, 1 << 25
ADDRESS = 0xAABBCCDDEE01
KEY = bytes(range(64))


def profile():
    return {
        "DeviceTypes": ["VXWatch79,1"],
        "Answers": {"DeviceClass": "Watch", "HWModelStr": "VX-SIM", "InternalBuild": False,
                    "watch-companion": False, "LocationProviders": PROVIDER_WIFI | PROVIDER_PEER_RANGING},
        "WiFi": {"Present": True, "Powered": True, "ScanFixture": ""},
    }


def peer(address, key=KEY):
    return {"$class": "_QJRangingPeer", "macAddress": address, "secureRangingKeyID": key}


class PeerRangingTest(unittest.TestCase):
    def setUp(self):
        self.daemon = self.client = None

    def tearDown(self):
        if self.client:
            self.client.close()
        if self.daemon:
            self.daemon.close()

    def start(self, entitled):
        rules = [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                  "Entitlements": {ENTITLEMENT: True}}] if entitled else []
        files = {POLICY: {"Rules": rules}, PREFERENCES: {"LocationServicesEnabledIn8.0": True},
                 "etc/vantaged/device.plist": profile()}
        self.daemon = Daemon(files=files)
        os.chmod(os.path.join(self.daemon.root, "etc", "vantaged"), 0o755)
        self.daemon.wait_until_running()
        self.client = registered_connection(self.daemon.root)

    def ask(self, peers):
        self.client.send(PEER_RANGING, {"kQJConnectionMessageSubscribeKey": True,
                                        "kQJConnectionMessageRangingPeerInitiatorKey": True,
                                        "kQJConnectionMessageRangingPeerTimeoutKey": 1.5,
                                        PEERS_KEY: peers})

    def first(self, name, seconds=30):
        """The payload of the first message of that name within seconds, or None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                message = self.client.receive()
            except (socket.timeout, TimeoutError):
                continue
            if message is None:
                return None
            if message.name == name:
                return message.payload()
        return None

    def logged(self):
        return "\n".join(self.daemon.lines[-60:])

    def test_an_entitled_request_starts_ranging_on_the_wifi_manager(self):
        self.start(entitled=True)
        self.ask([peer(ADDRESS)])
        processed = self.first(PROCESSED)
        self.assertIsNotNone(processed, self.logged())
        self.assertIs(processed["kQJConnectionMessageSubscribeKey"], True)
        peers = unarchive(processed[PEERS_KEY], CLASSES)
        self.assertEqual([(p["macAddress"], p["secureRangingKeyID"]) for p in peers], [(ADDRESS, KEY)])
        # The request reached the service on its silo and, through it, the radio.
        self.daemon.wait_for_line("WRTT: mgr received request as initiator, timeout, 1.500000 [s]")
        self.daemon.wait_for_line("WRTT: startRanging, num peers, 1, timeout, 1.500000")
        self.assertIsNone(self.daemon.proc.poll())

    def test_a_request_without_the_entitlement_gets_code_1_per_peer(self):
        self.start(entitled=False)
        self.ask([peer(ADDRESS), peer(ADDRESS + 1)])
        error = self.first(ERROR)
        self.assertIsNotNone(error, self.logged())
        errors = unarchive(error["kQJConnectionMessageErrorsKey"], CLASSES)
        peers = unarchive(error[PEERS_KEY], CLASSES)
        self.assertEqual([(e["domain"], e["code"]) for e in errors], [("kQJErrorDomain", 1)] * 2)
        self.assertEqual([p["macAddress"] for p in peers], [ADDRESS, ADDRESS + 1])
        self.assertFalse([line for line in self.daemon.lines if "WRTT: startRanging" in line], self.logged())
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
