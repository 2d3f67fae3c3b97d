"""Harvesting of points of interest and pass uses in the real daemon, against the fake collection server.

The watch is the drive's (Tests/Integration/test_harvest_drive.py): GNSS replaying Resources/GNSS/drive.jsonl
through the client tool's session, harvesting switched on with "HarvestingEnabledForTesting", the location
bundles installed (the pass collector needs the "AppSage" service authorized), uploads every few seconds
on any network. The device profile scripts the payment-pass usage service ("PaymentPasses", "Reports"): a
pass use, and a payment at a place with its result provider.

A contributing tool (the "com.veltrix.vantaged.harvest.contribute" entitlement) submits a point-of-interest
sample; the journal then shows point-of-interest uploads (code 108) whose harvests hold the sample and the
payment's harvest, and a pass upload (code 103) with the pass, located at one of the drive's fixes, and its
signature (field 3)."""
import json
import os
import plistlib
import shutil
import struct
import subprocess
import sys
import time
import unittest

from vantaged_client import Connection
from vantaged_harness import PREFERENCES, Daemon

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from test_harvest_drive import DriveAndCollection, fields, request_message  # noqa: E402

PROFILE = os.path.join(REPOSITORY, "Resources", "Device", "WatchGNSS.plist")
DRIVE = os.path.join(REPOSITORY, "Resources", "GNSS", "drive.jsonl")
CLIENT = os.path.join(REPOSITORY, "Tools", "location-client", "vantaged-client")
BUNDLES = os.path.join(REPOSITORY, "Resources", "LocationBundles")
DEVICE = "etc/vantaged/device.plist"
SERVICE = "com.veltrix.vantaged.harvester"
CONTRIBUTE = "com.veltrix.vantaged.harvest.contribute"

# GNSS, Wi-Fi, cell (with its GSM and LTE families) and fences, as the drive's watch.
PROVIDERS = (1 << 3) | (1 << 1) | (1 << 0) | (1 << 10) | (1 << 18) | (1 << 8)
POI_CODE = 108
PASS_CODE = 103
RECORDS_FIELD = 2
SIGNATURE_FIELD = 3
QUICK = {"UploadInterval": 10, "UnpoweredUploadInterval": 10, "UploadReachability": 0,
         "UnpoweredUploadReachability": 0}
PASS_TYPE = "pass.com.example.coffee"
# The sample's own location: far from the drive, so that it is told from the payment's harvest.
SAMPLE_LATITUDE, SAMPLE_LONGITUDE = -33.8688, 151.2093
REPORTS = [
    {"Kind": "Pass", "After": 8, "PassTypeIdentifier": PASS_TYPE, "Source": 1,
     "Information": {"associatedStoreIdentifiers": ["store-1"]}},
    {"Kind": "Payment", "After": 8, "PassIdentifier": "pass-1", "TransactionIdentifier": "transaction-1",
     "Information": {"placeIdentifier": 4242424242, "resultProviderIdentifier": 7,
                     "associatedStoreIdentifiers": ["store-1"]}},
]


def varint_bytes(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field_bytes(number, wire, payload):
    key = varint_bytes(number << 3 | wire)
    if wire == 2:
        return key + varint_bytes(len(payload)) + payload
    return key + payload


def poi_sample(now):
    """A QJPPoiHarvest: a trigger at now and one location of 15 m there."""
    location = (field_bytes(1, 1, struct.pack("<d", SAMPLE_LATITUDE)) +
                field_bytes(2, 1, struct.pack("<d", SAMPLE_LONGITUDE)) +
                field_bytes(3, 5, struct.pack("<f", 15.0)) + field_bytes(4, 1, struct.pack("<d", now)))
    trigger = field_bytes(1, 1, struct.pack("<d", now)) + field_bytes(2, 0, varint_bytes(1))
    return field_bytes(1, 2, trigger) + field_bytes(2, 2, location)


HARVEST_LOCATIONS = 2
PASS_LOCATION = 5


def latitudes(message, location_field):
    """The latitude of every location of a harvest (field 2) or of a pass (field 5)."""
    out = []
    for field, wire, value in fields(message):
        if wire == 2 and field == location_field:
            try:
                location = {f: v for f, w, v in fields(value) if w == 1}
            except (ValueError, IndexError):
                continue
            if 1 in location:
                out.append(struct.unpack("<d", location[1])[0])
    return out


class HarvestPassesTest(DriveAndCollection):
    PREFIX = "vantaged-passes-"

    def setUp(self):
        certificates, port = self.start_server_and_drive()
        shutil.copytree(BUNDLES, os.path.join(self.root, "System", "Library", "LocationBundles"))
        with open(PROFILE, "rb") as f:
            profile = plistlib.load(f)
        profile["Answers"]["LocationProviders"] = PROVIDERS
        profile["PaymentPasses"] = {"Reports": REPORTS}

        self.start_daemon(certificates, port, profile, {"Poi": QUICK, "Pass": QUICK},
                          before_running=self.grant_contribute)

    def grant_contribute(self):
        policies = os.path.join(self.root, "etc", "vantaged", "entitlements.d")
        os.makedirs(policies, mode=0o755, exist_ok=True)
        path = os.path.join(policies, "test-harvest-contribute.plist")
        with open(path, "wb") as f:
            plistlib.dump({"Rules": [{"UserID": os.geteuid(), "Executable": os.path.realpath(sys.executable),
                                      "Entitlements": {CONTRIBUTE: True}}]}, f)
        os.chmod(path, 0o644)

    def submit(self, sample):
        with Connection(service=SERVICE, root=self.root, timeout=10) as c:
            c.send("submitSample:", {"class": "QJPPoiHarvest", "sample": sample})
            time.sleep(0.5)  # the call has no reply; give the daemon the bytes before closing

    def entries(self):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            return [json.loads(line) for line in f if line.strip()]

    def records(self, code):
        """(records, signature fields) of every upload of a request code, read from the kept bodies."""
        out = []
        for entry in self.entries():
            if entry.get("requestCode") != code or "body" not in entry:
                continue
            with open(os.path.join(self.bodies, entry["body"]), "rb") as f:
                message = request_message(f.read())
            top = fields(message)
            out.append(([v for n, w, v in top if n == RECORDS_FIELD and w == 2],
                        [v for n, w, v in top if n == SIGNATURE_FIELD and w == 2]))
        return out

    def test_a_submitted_sample_and_a_pass_use_are_uploaded(self):
        self.client = subprocess.Popen([sys.executable, CLIENT, "locations", "--root", self.root, "--accuracy", "-1",
                                        "--timeout", "170", "--prompt-agent", self.agent_binary],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.daemon.wait_for_line("HARVEST: starting gps harvesting.", 60)
        # The collector keeps a sample only while it is harvesting: submit again until one is taken.
        deadline = time.monotonic() + 30
        while True:
            refused = len(self.daemon.lines_with("sample not stored"))
            self.submit(poi_sample(time.time() - 978307200))
            self.daemon.wait_for_line("sample accepted", 10)
            time.sleep(1)
            if len(self.daemon.lines_with("sample not stored")) == refused or time.monotonic() > deadline:
                break

        sample_seen = signed_pass = None
        harvests_seen = 0
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not (sample_seen and signed_pass and harvests_seen >= 2):
            harvests_seen = 0
            for harvests, _ in self.records(POI_CODE):
                harvests_seen += len(harvests)
                if any(abs(l - SAMPLE_LATITUDE) < 1e-9 for h in harvests for l in latitudes(h, HARVEST_LOCATIONS)):
                    sample_seen = True
            for passes, signatures in self.records(PASS_CODE):
                if passes and signatures:
                    signed_pass = (passes, signatures)
            time.sleep(0.5)
        context = json.dumps(self.entries()) + "\n" + "\n".join(self.daemon.lines_with("arvest")[-80:])
        self.assertTrue(sample_seen, "the sample was not uploaded: " + context)
        self.assertTrue(signed_pass, "no signed pass upload: " + context)
        # The payment at the place opened a window over the drive's fixes: a harvest of its own.
        self.assertGreaterEqual(harvests_seen, 2, "no harvest of the payment: " + context)
        passes, signatures = signed_pass
        self.assertEqual(len(signatures), 1)
        self.assertGreater(len(signatures[0]), 8, "an empty signature")
        with open(DRIVE) as f:
            drive = [json.loads(line)["lat"] for line in f if line.strip()]
        for record in passes:
            self.assertIn(PASS_TYPE.encode(), record)
            locations = latitudes(record, PASS_LOCATION)
            self.assertEqual(len(locations), 1)
            for latitude in locations:
                self.assertTrue(any(abs(latitude - d) < 1e-7 for d in drive), latitude)
        for entry in self.entries():
            self.assertTrue(entry["known"], entry)
            self.assertNotIn("malformed", entry)
        self.assertIsNone(self.daemon.proc.poll())


if __name__ == "__main__":
    unittest.main()
