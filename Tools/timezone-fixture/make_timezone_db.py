#!/usr/bin/env python3
"""Builds a small time-zone database for tests, in the layout the daemon reads (timezone.db).

The shipped database is data we do not have; tests describe the few polygons they need in JSON and get a
file with the three tables:
  BoundingBoxes  an R*Tree of SQLite (id, MinimumLatitude, MaximumLatitude, MinimumLongitude,
                 MaximumLongitude): one box per polygon, its id the polygon's
  Names          ROWID = polygon id, ZoneName, Latitude, Longitude (a point of the zone)
  Points         ZoneID, PointID, Latitude, Longitude: the vertices in PointID order

Usage: make_timezone_db.py SPEC.json OUT.db
SPEC: {"zones": [{"name": "Etc/Square", "points": [[lat, lon], ...],
                  "box": [minLat, maxLat, minLon, maxLon] (optional: else the points' box),
                  "id": n (optional: else 1, 2, ... in order)}],
       "rtree": true (false leaves BoundingBoxes out, as a database without the module would be)}
Points are written as given: a closed ring repeats its first point at the end.
"""
import json
import os
import sqlite3
import sys


def build(spec, out):
    if os.path.exists(out):
        os.remove(out)
    db = sqlite3.connect(out)
    try:
        if spec.get("rtree", True):
            db.execute("CREATE VIRTUAL TABLE BoundingBoxes USING rtree(id, MinimumLatitude, MaximumLatitude, "
                       "MinimumLongitude, MaximumLongitude)")
        db.execute("CREATE TABLE Names (ZoneName TEXT, Latitude REAL, Longitude REAL)")
        db.execute("CREATE TABLE Points (ZoneID INTEGER, PointID INTEGER, Latitude REAL, Longitude REAL)")
        for index, zone in enumerate(spec["zones"]):
            zone_id = zone.get("id", index + 1)
            points = zone["points"]
            lats = [p[0] for p in points]
            lons = [p[1] for p in points]
            box = zone.get("box", [min(lats), max(lats), min(lons), max(lons)])
            if spec.get("rtree", True):
                db.execute("INSERT INTO BoundingBoxes VALUES (?, ?, ?, ?, ?)", [zone_id, *box])
            db.execute("INSERT INTO Names (ROWID, ZoneName, Latitude, Longitude) VALUES (?, ?, ?, ?)",
                       [zone_id, zone["name"], lats[0], lons[0]])
            db.executemany("INSERT INTO Points VALUES (?, ?, ?, ?)",
                           [(zone_id, n, p[0], p[1]) for n, p in enumerate(points)])
        db.commit()
    finally:
        db.close()
    os.chmod(out, 0o644)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1]) as f:
        build(json.load(f), argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
