#!/usr/bin/env python3
"""make-traces.py: writes the fake GNSS daemon's traces Resources/GNSS/walk.jsonl and drive.jsonl.

usage: make-traces.py [OUTDIR]   (default: Resources/GNSS beside this tool's repository root)

Each trace is one JSON object per line, one epoch a second: "t" seconds from the start, "lat" and
"lon" degrees, "alt" and "und" metres, the error ellipse "smaj", "smin" (metres) and "az" (degrees),
"vunc", "speed" and "speedUnc" (m/s), "course" and "courseUnc" (degrees), "vvel" and "vvelUnc",
the protocol's "content", "rel" (reliability), "tech" (estimation technology), "source" and "spoof"
(spoofing flags). Beside each trace, <name>.meas.txtpb holds one measurement report
(proto.gnss.Measurements.MeasurementReportCallbackContents) per line in protobuf text format, one for each
of the first 20 epochs (the fake daemon cycles through them): GPS, GLONASS and Galileo satellites with their times, uncertainties and C/N0; the fake GNSS
daemon sends each with its epoch's fix. The tracks are made up for the simulation, not measured: a walk round a block and
a drive along a straight road, with fixed noise from a seeded generator, so the files regenerate byte
for byte.
"""
import json
import math
import os
import random
import sys

EARTH_RADIUS = 6378137.0


def step(lat, lon, course_deg, metres):
    c = math.radians(course_deg)
    dlat = metres * math.cos(c) / EARTH_RADIUS
    dlon = metres * math.sin(c) / (EARTH_RADIUS * math.cos(math.radians(lat)))
    return lat + math.degrees(dlat), lon + math.degrees(dlon)


def track(name, seed, start, legs, speed, epochs):
    rng = random.Random(seed)
    lat, lon = start
    out = []
    leg_len = epochs // len(legs)
    for i in range(epochs):
        course = legs[min(i // leg_len, len(legs) - 1)]
        s = max(0.0, speed + rng.gauss(0, speed * 0.05))
        smaj = round(4 + abs(rng.gauss(0, 1.5)), 2)
        out.append({
            "t": i, "lat": round(lat, 8), "lon": round(lon, 8), "alt": round(35 + rng.gauss(0, 0.5), 2),
            "und": 32.5, "smaj": smaj, "smin": round(smaj * 0.7, 2), "az": round(course % 180, 1),
            "vunc": round(smaj * 1.6, 2), "speed": round(s, 3), "speedUnc": 0.3,
            "course": round(course % 360, 1), "courseUnc": 8.0, "vvel": 0.0, "vvelUnc": 0.5,
            "content": 5, "rel": 75 if i > 2 else 25, "tech": 3 if i > 0 else 2, "source": 1, "spoof": 0,
        })
        lat, lon = step(lat, lon, course, s)
    return out


SATELLITES = [(1, "gps_prn", 7, "BAND_GPS_QZSS_L1", "gps_l1 { code_lock: true tow_decoded: true }"),
              (1, "gps_prn", 19, "BAND_GPS_QZSS_L1", "gps_l1 { code_lock: true tow_decoded: true }"),
              (2, "glonass", 14, "BAND_GLONASS_L1F", "glonass_l1f { code_lock: true tod_decoded: true }"),
              (8, "galileo_spreading_code", 11, "BAND_GALILEO_E1", "galileo_e1 { e1bc_code_lock: true tow_decoded: true }")]
REPORTS = 20  # the fake daemon cycles through them


def measurements(seed, epochs, open_sky, satellites=None):
    """Measurement reports of SATELLITES, or of the given ones (tuples as SATELLITES' with a sixth element,
    the satellite's mean C/N0 in dB-Hz, which its reports keep within a few dB-Hz)."""
    rng = random.Random(seed)
    lines = []
    for i in range(epochs):
        parts = ["received_timestamp { mach_continuous_sec: %d }" % (100 + i),
                 "meas_report { clock { clock_nanoseconds: %d }" % ((100 + i) * 1000000000)]
        for satellite in satellites or SATELLITES:
            system, field, number, band, sync = satellite[:5]
            if len(satellite) > 5:
                cn0 = round(max(10.0, satellite[5] + rng.gauss(0, 1.5)), 1)
            else:
                cn0 = round(max(10.0, (38.0 if open_sky else 30.0) + rng.gauss(0, 4)), 1)
            if field == "glonass":
                ident = "glonass_id { freq_num: %d slot_info { slot_num: %d slot_source: GLONASS_SLOT_SOURCE_DECODED_OVER_THE_AIR } }" % (number % 7 - 3, number)
            else:
                ident = "%s: %d" % (field, number)
            parts.append(
                "measurements { id { system: %d constel_id { %s } } "
                "sync_state { band: %s %s } "
                "sv_time { time_nanoseconds: %d time_unc_nanoseconds: %.1f } "
                "frequency_offset { frequency_offset_ppb: %.2f frequency_offset_unc_ppb: %.2f } "
                "cn0_dbHz: %.1f multipath_indicator: MULTIPATH_INDICATOR_NOT_PRESENT }"
                % (system, ident, band, sync, (i * 1000000 + number * 1000) % 1000000000, 10 + abs(rng.gauss(0, 20)),
                   rng.gauss(0, 50), 1 + abs(rng.gauss(0, 3)), cn0))
        parts.append("}")
        lines.append(" ".join(parts))
    return lines


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "Resources", "GNSS")
    traces = {
        "walk.jsonl": track("walk", 62001, (37.33467, -122.00898), [0, 90, 180, 270], 1.4, 120),
        "drive.jsonl": track("drive", 62002, (37.40110, -122.03020), [45], 15.0, 120),
    }
    os.makedirs(outdir, exist_ok=True)
    for name, epochs in traces.items():
        with open(os.path.join(outdir, name), "w", encoding="utf-8") as f:
            for e in epochs:
                f.write(json.dumps(e, sort_keys=True, separators=(",", ":")) + "\n")
    reports = {"walk.meas.txtpb": measurements(62003, REPORTS, False),
               "drive.meas.txtpb": measurements(62004, REPORTS, True)}
    for name, lines in reports.items():
        with open(os.path.join(outdir, name), "w", encoding="utf-8") as f:
            for line in lines:
                f.write(line + "\n")


if __name__ == "__main__":
    main()
