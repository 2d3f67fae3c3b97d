"""Network-initiated location of the real daemon on a cellular watch of the GNSS daemon architecture
(hardware 121, cell and GNSS providers) with the fake GNSS daemon. A cell script's emergency call on slot 1
puts instance 0 in a cellular emergency; the simulated baseband's script then sends the network's
control-plane position request (indication 0x4D800000, instance 0, session 41). The request reaches the
fake GNSS daemon as START_EMERGENCY_POSITION, the daemon's position report comes back, and the answer
returns to the baseband as message 45 (0x4C810000) in its journal below the root. A SUPL push by SMS
(the cell script's "@suplinit") during the call reaches the fake daemon as DECODE_SUPL_INIT, and its
decoding, valid for the carrier's emergency SUPL server, leads to SET_SUPL_INIT. The cell script's
"@emergencypath up" raises the slot's cellular emergency agent path during the call, and a SUPL INIT sent to
the configured loopback address and port takes the same road. The fake GNSS daemon answers the position
request with a position report of its one-epoch trace, and the answer's estimate in the baseband journal
carries that epoch's coordinates (as 3GPP codes). Each session ends with the emergency session metric
logged."""
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from vantaged_harness import PREFERENCES, Daemon

PROFILE = "etc/vantaged/device.plist"
BASEBAND_JOURNAL = "var/run/vantaged-sim/baseband-positioning.txt"
CALL_START, CALL_END = 6, 40
REQUEST_AT = 14  # seconds after the baseband client's creation, which comes with the daemon's start
POSITION_RESPONSE = "gmid=0x4c810000"
METRIC = "#ins0,#nilr,#nict,Metric,"
# The fake GNSS daemon's trace: one epoch, so the position report carries these coordinates.
LATITUDE, LONGITUDE = 37.33182, -122.03118
SUPL_INIT = bytes.fromhex("0042020011aabb")


def coordinate_codes(latitude, longitude):
    """The 3GPP codes of a point: 2^23 / 90 a degree of latitude, 2^24 / 360 a degree of longitude."""
    return round(latitude * 8388608 / 90), round(longitude * 16777216 / 360)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def position_request(instance, session_id):
    """The measure-position request's 24 tags, each of its size (a single-shot MS-based LPP request)."""
    fields = [(4, instance), (2, 0), (4, 1), (2, 20), (1, 20), (4, 0), (4, 0), (4, 0), (1, 0), (1, 0), (1, 0),
              (4, 0), (4, 0), (4, 0), (2, 0), (4, 0), (4, 0), (4, 0), (4, 0), (1, 0), (1, 0), (1, 1), (4, 2),
              (4, session_id)]
    packing = {1: "<B", 2: "<H", 4: "<I"}
    return [{"tag": tag, "hex": struct.pack(packing[size], value).hex()}
            for tag, (size, value) in enumerate(fields, start=1)]


def cell_script(extra=""):
    return f"""0 1 LTE,S,310,410,11012,51731
1 1 @subscription Primary
1 1 @inhome 1
{CALL_START} 1 @emergencycall start
{CALL_START} 1 @emergencymode 3 1
{CALL_START + 1} 1 @emergencycall connected
{extra}{CALL_END} 1 @emergencymode 3 0
{CALL_END} 1 @emergencycall end
"""


class NetworkInitiatedLocationTest(unittest.TestCase):
    def start(self, extra_cells="", baseband=None, preferences=None):
        satd_binary = os.environ.get("FAKE_SATD_BINARY")
        if not satd_binary:
            self.skipTest("FAKE_SATD_BINARY is not set")
        self.root = tempfile.mkdtemp(prefix="vantaged-nilr-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.satd_journal = os.path.join(self.root, "satd-journal.txt")
        os.makedirs(os.path.join(self.root, "run"), exist_ok=True)
        trace = os.path.join(self.root, "trace.jsonl")
        with open(trace, "w") as f:
            f.write(json.dumps({"t": 0, "lat": LATITUDE, "lon": LONGITUDE, "alt": 40, "smaj": 8, "smin": 6}) + "\n")
        env = dict(os.environ, VANTAGED_ROOT=self.root)
        self.satd = subprocess.Popen([satd_binary, "--journal", self.satd_journal, "--trace", trace], env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_satd)
        cells = os.path.join(self.root, "cells.txt")
        with open(cells, "w") as f:
            f.write(cell_script(extra_cells))
        script = os.path.join(self.root, "baseband.json")
        with open(script, "w") as f:
            json.dump(baseband or {}, f)
        self.daemon = Daemon(root=self.root, log="all", files={
            PROFILE: {"DeviceTypes": ["VXWatch121,1"], "Answers": {"LocationProviders": 9},
                      "Telephony": {"CellScript": cells, "CellScriptRepeats": False},
                      "Baseband": {"PositioningScript": script, "PositioningJournal": True}},
            PREFERENCES: dict({"LocationServicesEnabledIn8.0": True}, **(preferences or {}))})
        os.chmod(os.path.join(self.root, "etc", "vantaged"), 0o755)
        self.addCleanup(self.daemon.close)

    def stop_satd(self):
        if self.satd.poll() is None:
            self.satd.terminate()
            try:
                self.satd.wait(5)
            except subprocess.TimeoutExpired:
                self.satd.kill()
                self.satd.wait()

    def read(self, path):
        try:
            with open(path) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_for(self, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if what():
                return True
            time.sleep(0.2)
        return False

    def satd_requests(self):
        return [line.split()[0] for line in self.read(self.satd_journal)]

    def test_a_control_plane_request_is_answered_through_the_gnss_daemon(self):
        self.start(baseband={"indications": [{"at": REQUEST_AT, "gmid": "0x4D800000",
                                               "tlvs": position_request(0, 41)}]})
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("#nilr,#nifc,create,success,1", timeout=20)
        self.daemon.wait_for_line("#nilr,#nifc,handleEmergencyStateChange,instance,0,state,1", timeout=20)
        self.assertTrue(self.wait_for(lambda: "START_EMERGENCY_POSITION" in self.satd_requests()),
                        "the request did not reach the fake GNSS daemon")
        journal = os.path.join(self.root, BASEBAND_JOURNAL)
        self.assertTrue(self.wait_for(lambda: any(line.startswith(POSITION_RESPONSE) for line in self.read(journal)),
                                      timeout=15), "no position answer reached the baseband")
        answer = next(line for line in self.read(journal) if line.startswith(POSITION_RESPONSE))
        latitude, longitude = coordinate_codes(LATITUDE, LONGITUDE)
        # The ellipsoid point with altitude and uncertainty ellipsoid (shape 9), the trace's coordinates.
        self.assertTrue(answer.endswith(f";shape=9;lat={latitude};lon={longitude}"), answer)
        self.daemon.wait_for_line("#ins0,#nilr,#cp,NilrCPlane,RildPositionResponse,instance,0,")
        # The request was routed by its instance number.
        self.daemon.wait_for_line("Brx,Ind,NilrController::Ind,PositionRequestFromModem,id,5,inst,0")
        # The session ends with its metric.
        self.daemon.wait_for_line(METRIC, timeout=20)
        # The coordinates stay out of the daemon's log.
        self.assertFalse(self.daemon.lines_with(f"lat={latitude}"))

    def test_a_supl_push_by_sms_is_decoded_and_set(self):
        # The carrier's SUPL server (a daemon setting here) makes emergency SUPL supported.
        self.start(extra_cells=f"{CALL_START + 4} 1 @suplinit 0042020011aabb\n",
                   preferences={"GpsSuplHslpAddress": "e-slp.mnc410.mcc310.pub.3gppnetwork.org"})
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("#nilr,#nifc,handleEmergencyStateChange,instance,0,state,1", timeout=20)
        self.assertTrue(self.wait_for(lambda: "SET_SUPL_INIT" in self.satd_requests()),
                        f"requests: {self.satd_requests()}")
        requests = self.satd_requests()
        self.assertLess(requests.index("DECODE_SUPL_INIT"), requests.index("SET_SUPL_INIT"))
        self.daemon.wait_for_line("#nilr,#nifc,#supl,decodedSuplInit,ins,0,index,")
        self.daemon.wait_for_line(METRIC, timeout=20)

    def test_a_supl_push_to_the_loopback_port_is_decoded_and_set(self):
        # A free port through the settings: 7275 may be taken on this host.
        port = free_udp_port()
        self.start(extra_cells=f"{CALL_START + 2} 1 @emergencypath up\n{CALL_END - 1} 1 @emergencypath down\n",
                   preferences={"GpsSuplHslpAddress": "e-slp.mnc410.mcc310.pub.3gppnetwork.org",
                                "SuplUdpListenAddress": "127.0.0.1", "SuplUdpListenPort": port})
        self.daemon.wait_until_running()
        self.daemon.wait_for_line("#nilr,#nifc,handleEmergencyStateChange,instance,0,state,1", timeout=20)
        self.daemon.wait_for_line(f'"port":{port}', timeout=20)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(SUPL_INIT, ("127.0.0.1", port))
        self.assertTrue(self.wait_for(lambda: "SET_SUPL_INIT" in self.satd_requests()),
                        f"requests: {self.satd_requests()}")
        requests = self.satd_requests()
        self.assertLess(requests.index("DECODE_SUPL_INIT"), requests.index("SET_SUPL_INIT"))
        self.daemon.wait_for_line("#nilr,#supl,#udp,datagrams")
        self.daemon.wait_for_line("#nilr,#nifc,#supl,decodedSuplInit,ins,0,index,")
        self.daemon.wait_for_line(METRIC, timeout=20)


if __name__ == "__main__":
    unittest.main()
