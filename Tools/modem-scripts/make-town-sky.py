#!/usr/bin/env python3
"""Prepares a daemon root for outdoor matching and line of sight on the baseband town profile
(Resources/Device/WatchBasebandTown.plist, whose modem plays Resources/Baseband/pds-town-fixes.json).

usage: make-town-sky.py --root ROOT [--time UNIX_SECONDS] [--off]

- Writes a predicted-orbit file (XTRA version 2, little-endian, 12000 bytes with its checksum) into the
  daemon's store (ROOT/var/root/Library/Caches/vantaged/town-xtra.bin), as an earlier download would have
  left it: the GPS almanacs of a GPS-like constellation (6 planes of 4 satellites, prns 1 to 24) for the
  week of the time given (default now), so that its sky holds during the run. The file is fresh, so the
  daemon downloads nothing; the GNSS controller pushes it, the position-service manager injects it when
  the engine asks, and the outdoor engine takes its almanacs.
- Merges into ROOT's daemon settings (ROOT/var/mobile/Library/Preferences/com.veltrix.vantaged.plist, made
  from Resources/Simulation/RunPreferences.plist when missing, as make run would make it) the settings
  that force outdoor matching and line of sight (SETTINGS below). --off takes them out again.
"""
import argparse
import importlib.util
import os
import plistlib
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.normpath(os.path.join(HERE, "..", ".."))
STORE = "var/root/Library/Caches/vantaged"
XTRA_NAME = "town-xtra.bin"
PREFERENCES = "var/mobile/Library/Preferences/com.veltrix.vantaged.plist"
SETTINGS = {
    "GpsForceSupportOutdoorMatching": True, "GpsForcePlosSupport": True,
    "GpsForceOutdoorMatching": True, "GpsForcePlos": True,
    # One tall building is a neighbourhood of tall buildings (the fixture town has few).
    "ObmMinBuildingsForUncBump": 0,
    # Names the file in the store; there is no server behind it.
    "GpsAssistanceUrl": "https://127.0.0.1:9/xtra/" + XTRA_NAME,
}
GPS_EPOCH_UNIX, LEAP_SECONDS = 315964800, 18
FILE_BYTES = 12000


def checksum(data):
    """The version-2 file's checksum (the fake location server's, which the daemon checks)."""
    path = os.path.join(REPOSITORY, "Tools", "fake-location-server", "fake_location_server.py")
    spec = importlib.util.spec_from_file_location("fake_location_server", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.xtra_checksum(data, False)


def constellation(now):
    """(GPS week, time of almanac in units of 4096 s, almanacs) for the time: each almanac a dictionary of
    the file's raw fields (eccentricity 2^-21; inclination offset 2^-19 and rate 2^-38 semicircles; sqrt(A)
    2^-11 m^1/2; node, argument of perigee and mean anomaly 2^-23 semicircles)."""
    gps = now - GPS_EPOCH_UNIX + LEAP_SECONDS
    week = int(gps // 604800)
    toa = int((gps - week * 604800) // 4096)
    semicircles = lambda v: int(round(((v + 1) % 2 - 1) * 2 ** 23))  # into [-1, 1)
    almanacs = [dict(prn=plane * 4 + slot + 1, ecc=8000, deltai=2913, omegadot=-2600, sqrtA=10554573,
                     omega0=semicircles(-1 + plane / 3), omega=0, m0=semicircles(slot / 2 + plane / 12))
                for plane in range(6) for slot in range(4)]
    return week, toa, almanacs


def xtra_file(week, toa, almanacs):
    ms = toa * 4096 * 1000
    header = bytes([0, 54]) + struct.pack("<IBIIHIHIBBBHIBB", 1, 2, 0, FILE_BYTES, week, ms, week, ms, 6, 7, 1,
                                          week, ms, 4, 5) + bytes(16)
    entries = b"".join(struct.pack("<BBHBhhIiiihhH", a["prn"], 0, a["ecc"], toa, a["deltai"], a["omegadot"],
                                   a["sqrtA"], a["omega0"], a["omega"], a["m0"], 0, 0, week) for a in almanacs)
    body = header + struct.pack("<BHB", 3, 1 + len(entries), len(almanacs)) + entries
    body += struct.pack("<BH", 9, FILE_BYTES - len(body) - 3)  # padding to the size the engine takes
    data = bytearray(body + bytes(FILE_BYTES - len(body)))
    data[7:11] = checksum(bytes(data)).to_bytes(4, "little")
    return bytes(data)


def prepare(root, now, off=False):
    preferences = os.path.join(root, PREFERENCES)
    if os.path.exists(preferences):
        with open(preferences, "rb") as f:
            settings = plistlib.load(f)
    else:
        with open(os.path.join(REPOSITORY, "Resources", "Simulation", "RunPreferences.plist"), "rb") as f:
            settings = plistlib.load(f)
    for key, value in SETTINGS.items():
        if off:
            settings.pop(key, None)
        else:
            settings[key] = value
    os.makedirs(os.path.dirname(preferences), exist_ok=True)
    with open(preferences, "wb") as f:
        plistlib.dump(settings, f)
    if off:
        return
    os.makedirs(os.path.join(root, STORE), exist_ok=True)
    with open(os.path.join(root, STORE, XTRA_NAME), "wb") as f:
        f.write(xtra_file(*constellation(now)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True)
    parser.add_argument("--time", type=float, default=None, help="Unix seconds of the sky (default now)")
    parser.add_argument("--off", action="store_true", help="take the forcing settings out again")
    args = parser.parse_args()
    prepare(args.root, time.time() if args.time is None else args.time, args.off)
    return 0


if __name__ == "__main__":
    sys.exit(main())
