#!/usr/bin/env python3
"""Writes Resources/Baseband/pds-fixes.json, the simulated modem's script of an engine that reports fixes.

The PDS service answers what the position-service manager asks while it opens the baseband (version 3.1; DPO
and LPP configuration), and its engine's state follows the requests (the script's "engine": enabled and not
tracking at first, tracking while a session asks for it; the watchdog of the daemon's session sees it). Each
default-tracking-session request (message 42, 0x002A) plays five event reports (indication 1) one second
apart: session status 0 (TLV 0x12), fix source 1 (TLV 0x1C) and the 105-byte fix (TLV 0x13) of a walk north
from 47.3769 N, 8.5417 E, 1.4 m a fix at the 1.4 m/s it reports, on a 10 m circle at 95 %. Each fix is a
"position" report (Platform/Baseband/PVModemSim.h) without "utcMs": the modem stamps it with the UTC time it
is played at, as a tracking engine's fix carries the time it was made (a fix without one gives the daemon's
odometry no time between fixes, and each second fix then read as an impossible speed).

It also writes Resources/Baseband/pds-town-fixes.json (the baseband town profile's, Resources/Device/
WatchBasebandTown.plist): the same answers; after each tracking request the engine's request for predicted
orbits (an event report's TLV 0x14: the largest file it takes, 65534 bytes, and no server) at 0.2 s, then five
fixes one second apart inside the fixture town's tall building 902 (Tools/mapdata/town.json), 4 m east of
its west wall, walking north 2 m a fix.

Run it from anywhere: python3 Tools/modem-scripts/make-pds-fixes.py; it is deterministic."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "..", "Resources", "Baseband", "pds-fixes.json")
TOWN_OUT = os.path.join(HERE, "..", "..", "Resources", "Baseband", "pds-town-fixes.json")

SET_DEFAULT_TRACKING_SESSION = 42
EVENT_REPORT = 1
PDS = 6
VALIDITY = 0x7FFFFF              # every field, the UTC time the modem stamps included
START = (47.3769, 8.5417)
WALK_SPEED = 1.4                 # m/s, a fix a second
STEP_DEGREES = 0.0000126         # 1.40 m of latitude there
FIXES = 5
# Inside building 902 (46.6043 to 46.6048 N, 6.7060 to 6.7066 E, 25.5 m high).
TOWN_START = (46.60440, 6.70605)
TOWN_STEP_DEGREES = 0.00002      # about 2 m of latitude
XTRA_REQUEST = 0x14
XTRA_LARGEST_FILE = 65534


def fix(latitude, longitude, speed):
    """A "position" report's fields: the walk's point, altitudes (ellipsoid, sea level), the speed and
    heading, the ellipse and vertical uncertainty, the confidence; every validity bit through extraMask."""
    return {"status": 0, "source": 1, "extraMask": VALIDITY, "latitude": latitude, "longitude": longitude,
            "altitude": 0.0, "altitudeMsl": 40.0, "speed": speed, "speedUncertainty": 0.0, "heading": 0.0,
            "horizontalUncertainty": 0.0, "semiMajor": 10.0, "semiMinor": 10.0, "orientation": 0.0,
            "verticalUncertainty": 8.0, "confidence": 95}


ANSWERS = [
    {"service": PDS, "message": 54, "tlvs": [{"type": 1, "hex": "0301"}]},
    {"service": PDS, "message": 63, "tlvs": [{"type": 16, "hex": "01"}]},
    {"service": PDS, "message": 125, "tlvs": [{"type": 16, "hex": "03000000"}]},
]


def reports(start, step, speed):
    return [{"at": 1.0 + i, "after": SET_DEFAULT_TRACKING_SESSION, "position": fix(start[0] + i * step, start[1], speed)}
            for i in range(FIXES)]


def write(path, script):
    # One answer or indication a line, as the hand-written scripts have them.
    with open(path, "w") as f:
        f.write('{\n  "engine": true,\n')
        for n, key in enumerate(("answers", "indications")):
            items = ",\n".join("    " + json.dumps(item) for item in script[key])
            f.write(f'  "{key}": [\n{items}\n  ]' + (",\n" if n == 0 else "\n"))
        f.write("}\n")


def main():
    write(OUT, {"answers": ANSWERS, "indications": reports(START, STEP_DEGREES, WALK_SPEED)})
    xtra_request = {"at": 0.2, "after": SET_DEFAULT_TRACKING_SESSION, "service": PDS, "message": EVENT_REPORT,
                    "tlvs": [{"type": XTRA_REQUEST, "hex": struct.pack("<HB", XTRA_LARGEST_FILE, 0).hex()}]}
    write(TOWN_OUT, {"answers": ANSWERS, "indications": [xtra_request] + reports(TOWN_START, TOWN_STEP_DEGREES, 0.0)})


if __name__ == "__main__":
    main()
