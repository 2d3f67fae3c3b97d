"""The World Magnetic Model for the world generator: the main field at a place, altitude and date from the
coefficient file the daemon ships (Resources/Motion/WMM.dat, the published WMM.COF text layout), summed in
double precision: Schmidt semi-normalised coefficients with linear secular variation, reference radius
6371.2 km, geodetic coordinates on the WGS 84 ellipsoid. The daemon's own evaluation of the same file
(Daemon/Motion/Compass/QJWorldMagneticModel.h) is checked against this one in its tests.

    python3 wmm.py LAT LON ALT_METRES YEAR [--model FILE]
    python3 wmm.py --points [--model FILE] < "LAT LON ALT_METRES YEAR" lines

prints "north east down declination inclination" (nT, nT, nT, degrees, degrees) on one line per place.
"""
import argparse
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = os.path.join(os.path.dirname(os.path.dirname(HERE)), "Resources", "Motion", "WMM.dat")
REFERENCE_RADIUS_KM = 6371.2
WGS84_A_KM = 6378.137
WGS84_F = 1 / 298.257223563
MAX_DEGREE = 12


class ModelError(Exception):
    pass


class Model:
    def __init__(self, path=MODEL):
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except OSError as e:
            raise ModelError("cannot read %s: %s" % (path, e.strerror or e))
        try:
            self.epoch = float(lines[0].split()[0])
        except (IndexError, ValueError):
            raise ModelError("%s: no epoch in the first line" % path)
        self.g = {}
        self.h = {}
        self.dg = {}
        self.dh = {}
        for number, line in enumerate(lines[1:], 2):
            if line.startswith("9999"):
                break
            parts = line.split()
            if not parts:
                continue
            try:
                n, m = int(parts[0]), int(parts[1])
                g, h, dg, dh = (float(v) for v in parts[2:6])
            except (IndexError, ValueError):
                raise ModelError("%s:%d: not a record" % (path, number))
            if 1 <= n <= MAX_DEGREE and 0 <= m <= n:
                self.g[n, m], self.h[n, m], self.dg[n, m], self.dh[n, m] = g, h, dg, dh
        self.degree = max((n for n, _ in self.g), default=0)

    def field(self, lat, lon, altitude_metres, year):
        """(north, east, down) in nT at geodetic lat, lon (degrees), height above the ellipsoid (metres)
        and decimal year."""
        dt = year - self.epoch
        phi, lam = math.radians(lat), math.radians(lon)
        h = altitude_metres / 1000.0
        e2 = WGS84_F * (2 - WGS84_F)
        rc = WGS84_A_KM / math.sqrt(1 - e2 * math.sin(phi) ** 2)
        p = (rc + h) * math.cos(phi)
        z = (rc * (1 - e2) + h) * math.sin(phi)
        r = math.hypot(p, z)
        geocentric = math.asin(z / r)
        theta = math.pi / 2 - geocentric  # colatitude
        st, ct = math.sin(theta), math.cos(theta)
        if st < 1e-10:
            raise ModelError("the model's sum is not evaluated at a pole")
        nmax = self.degree
        # Gauss-normalised associated Legendre functions and their derivatives by theta.
        P = [[0.0] * (nmax + 2) for _ in range(nmax + 2)]
        dP = [[0.0] * (nmax + 2) for _ in range(nmax + 2)]
        P[0][0] = 1.0
        for n in range(1, nmax + 1):
            for m in range(0, n + 1):
                if n == m:
                    P[n][m] = st * P[n - 1][m - 1]
                    dP[n][m] = st * dP[n - 1][m - 1] + ct * P[n - 1][m - 1]
                else:
                    k = ((n - 1) ** 2 - m * m) / ((2 * n - 1) * (2 * n - 3)) if n > 1 else 0.0
                    P[n][m] = ct * P[n - 1][m] - (k * P[n - 2][m] if n > 1 else 0.0)
                    dP[n][m] = ct * dP[n - 1][m] - st * P[n - 1][m] - (k * dP[n - 2][m] if n > 1 else 0.0)
        # Schmidt factors turning the Gauss-normalised functions into the model's semi-normalised ones.
        S = [[0.0] * (nmax + 2) for _ in range(nmax + 2)]
        S[0][0] = 1.0
        for n in range(1, nmax + 1):
            S[n][0] = S[n - 1][0] * (2 * n - 1) / n
            for m in range(1, n + 1):
                S[n][m] = S[n][m - 1] * math.sqrt((n - m + 1) * (2 if m == 1 else 1) / (n + m))
        br = bt = bl = 0.0
        for n in range(1, nmax + 1):
            ratio = (REFERENCE_RADIUS_KM / r) ** (n + 2)
            for m in range(0, n + 1):
                g = (self.g.get((n, m), 0.0) + dt * self.dg.get((n, m), 0.0)) * S[n][m]
                hh = (self.h.get((n, m), 0.0) + dt * self.dh.get((n, m), 0.0)) * S[n][m]
                cm, sm = math.cos(m * lam), math.sin(m * lam)
                br += (n + 1) * ratio * (g * cm + hh * sm) * P[n][m]
                bt -= ratio * (g * cm + hh * sm) * dP[n][m]
                bl -= ratio * m * (-g * sm + hh * cm) * P[n][m] / st
        # Geocentric north, east, down, turned to the geodetic frame.
        north_c, east, down_c = -bt, bl, -br
        psi = geocentric - phi
        north = north_c * math.cos(psi) - down_c * math.sin(psi)
        down = north_c * math.sin(psi) + down_c * math.cos(psi)
        return north, east, down


def declination(north, east):
    return math.degrees(math.atan2(east, north))


def inclination(north, east, down):
    return math.degrees(math.atan2(down, math.hypot(north, east)))


def main(argv):
    parser = argparse.ArgumentParser(prog="wmm.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("place", type=float, nargs="*", help="LAT LON ALT_METRES YEAR")
    parser.add_argument("--points", action="store_true", help="places from standard input, one a line")
    parser.add_argument("--model", default=MODEL)
    args = parser.parse_args(argv)
    if args.points == bool(args.place) or (args.place and len(args.place) != 4):
        parser.error("give LAT LON ALT_METRES YEAR, or --points")
    places = [args.place] if args.place else []
    if args.points:
        for number, line in enumerate(sys.stdin, 1):
            try:
                values = [float(v) for v in line.split()]
            except ValueError:
                values = []
            if len(values) != 4:
                print("wmm.py: line %d: LAT LON ALT_METRES YEAR is needed" % number, file=sys.stderr)
                return 2
            places.append(values)
    try:
        model = Model(args.model)
        for lat, lon, alt, year in places:
            north, east, down = model.field(lat, lon, alt, year)
            print("%.3f %.3f %.3f %.4f %.4f" % (north, east, down, declination(north, east),
                                                inclination(north, east, down)))
    except ModelError as e:
        print("wmm.py: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
