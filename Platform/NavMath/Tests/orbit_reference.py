#!/usr/bin/env python3
"""An independent reference for the orbit helpers, standard library only.

Reads one query per line on stdin and prints one answer per line:
  gps <week> <sow> <almWeek> <toa> <M0> <e> <sqrtA> <omega0> <deltai> <omega> <omegaDot>
      -> x y z (earth-fixed metres, IS-GPS-200 almanac model)
  glo <day> <secondsOfDay> <almDay> <tLambda> <lambda> <deltaI> <deltaT> <deltaTdot> <ecc> <omega>
      -> x y z (PZ-90.02 metres, GLONASS ICD almanac algorithm with the J2 periodic corrections)
  elaz <rx> <ry> <rz> <sx> <sy> <sz> -> elevation azimuth (degrees)
Angles are in radians, times in seconds.
"""
import math
import sys

GPS_MU = 3.986005e14
OMEGA_E = 7.2921151467e-5


def kepler(m, e):
    ecc = m
    for _ in range(50):
        nxt = m + e * math.sin(ecc)
        if abs(nxt - ecc) < 1e-15:
            return nxt
        ecc = nxt
    return ecc


def gps(week, sow, alm_week, toa, m0, e, sqrt_a, omega0, deltai, omega, omega_dot):
    a = sqrt_a * sqrt_a
    tk = (week - alm_week) * 604800.0 + sow - toa
    n0 = math.sqrt(GPS_MU / (a * a * a))
    ecc = kepler(m0 + n0 * tk, e)
    nu = math.atan2(math.sqrt(1.0 - e * e) * math.sin(ecc), math.cos(ecc) - e)
    u = nu + omega
    r = a * (1.0 - e * math.cos(ecc))
    inc = 0.3 * math.pi + deltai
    node = omega0 + (omega_dot - OMEGA_E) * tk - OMEGA_E * toa
    xp, yp = r * math.cos(u), r * math.sin(u)
    return (xp * math.cos(node) - yp * math.cos(inc) * math.sin(node),
            xp * math.sin(node) + yp * math.cos(inc) * math.cos(node),
            yp * math.sin(inc))


GLO_MU = 398600.4418e9
GLO_AE = 6378136.0
GLO_J2 = 1082625.75e-9
GLO_OMEGA = 7.2921151467e-5


def periodic(big_b, inc, l, h, lon):
    s2, c2 = math.sin(inc) ** 2, math.cos(inc) ** 2
    sl, cl = math.sin(lon), math.cos(lon)
    s2l, c2l = math.sin(2 * lon), math.cos(2 * lon)
    s3l, c3l = math.sin(3 * lon), math.cos(3 * lon)
    s4l, c4l = math.sin(4 * lon), math.cos(4 * lon)
    da = 2 * big_b * (1 - 1.5 * s2) * (l * cl + h * sl) + big_b * s2 * (
        0.5 * h * sl - 0.5 * l * cl + c2l + 3.5 * l * c3l + 3.5 * h * s3l)
    dh = big_b * (1 - 1.5 * s2) * (sl + 1.5 * l * s2l - 1.5 * h * c2l) - 0.25 * big_b * s2 * (
        sl - 7.0 / 3.0 * s3l + 5 * l * s2l - 8.5 * l * s4l + 8.5 * h * c4l + h * c2l) - 0.5 * big_b * c2 * l * s2l
    dl = big_b * (1 - 1.5 * s2) * (cl + 1.5 * l * c2l + 1.5 * h * s2l) - 0.25 * big_b * s2 * (
        -cl - 7.0 / 3.0 * c3l - 5 * h * s2l - 8.5 * l * c4l - 8.5 * h * s4l + l * c2l) + 0.5 * big_b * c2 * h * s2l
    dnode = -big_b * math.cos(inc) * (
        3.5 * l * sl - 2.5 * h * cl - 0.5 * s2l - 7.0 / 6.0 * l * s3l + 7.0 / 6.0 * h * c3l)
    dinc = 0.5 * big_b * math.sin(inc) * math.cos(inc) * (
        -l * cl + h * sl + c2l + 7.0 / 3.0 * l * c3l + 7.0 / 3.0 * h * s3l)
    dlon = 2 * big_b * (1 - 1.5 * s2) * (1.75 * l * sl - 1.75 * h * cl) + 3 * big_b * s2 * (
        -7.0 / 24.0 * h * cl - 7.0 / 24.0 * l * sl - 49.0 / 72.0 * h * c3l + 49.0 / 72.0 * l * s3l
        + 0.25 * s2l) + big_b * c2 * (
        3.5 * l * sl - 2.5 * h * cl - 0.5 * s2l - 7.0 / 6.0 * l * s3l + 7.0 / 6.0 * h * c3l)
    return da, dh, dl, dnode, dinc, dlon


def glo(day, tod, alm_day, t_lambda, lam, delta_i, delta_t, delta_t_dot, ecc, omega):
    dt = (day - alm_day) * 86400.0 + (tod - t_lambda)
    w = math.floor(dt / (43200.0 + delta_t))
    inc = 63.0 * math.pi / 180.0 + delta_i
    t_dr = 43200.0 + delta_t + (2 * w + 1) * delta_t_dot
    n = 2 * math.pi / t_dr
    t_osc = t_dr
    a = 0.0
    for _ in range(100):
        a_next = ((t_osc / (2 * math.pi)) ** 2 * GLO_MU) ** (1.0 / 3.0)
        p = a_next * (1 - ecc * ecc)
        t_osc = t_dr / (1 - 1.5 * GLO_J2 * (GLO_AE / p) ** 2 * (
            (2 - 2.5 * math.sin(inc) ** 2) * (1 - ecc * ecc) ** 1.5 / (1 + ecc * math.cos(omega)) ** 2
            + (1 + ecc * math.cos(omega)) ** 3 / (1 - ecc * ecc)))
        done = abs(a_next - a) < 1e-3
        a = a_next
        if done:
            break
    p = a * (1 - ecc * ecc)
    lam = lam - (GLO_OMEGA + 1.5 * GLO_J2 * n * (GLO_AE / p) ** 2 * math.cos(inc)) * dt
    omega = omega - 0.75 * GLO_J2 * n * (GLO_AE / p) ** 2 * (1 - 5 * math.cos(inc) ** 2) * dt
    e0 = -2 * math.atan(math.sqrt((1 - ecc) / (1 + ecc)) * math.tan(omega / 2))
    l1 = omega + e0 - ecc * math.sin(e0)
    l2 = l1 + n * (dt - t_dr * w - delta_t_dot * w * w)
    h, l = ecc * math.sin(omega), ecc * math.cos(omega)
    big_b = 1.5 * GLO_J2 * (GLO_AE / a) ** 2
    c1 = periodic(big_b, inc, l, h, l1)
    c2 = periodic(big_b, inc, l, h, l2)
    d = [y - x for x, y in zip(c1, c2)]
    a2 = a * (1 + d[0])
    h2, l2c = h + d[1], l + d[2]
    node = lam + d[3]
    inc2 = inc + d[4]
    lon = l2 + d[5]
    ecc2 = math.hypot(h2, l2c)
    omega2 = math.atan2(h2, l2c) if ecc2 > 0 else 0.0
    big_e = lon - omega2
    for _ in range(100):
        nxt = lon - omega2 + ecc2 * math.sin(big_e)
        if abs(nxt - big_e) < 1e-12:
            big_e = nxt
            break
        big_e = nxt
    nu = 2 * math.atan(math.sqrt((1 + ecc2) / (1 - ecc2)) * math.tan(big_e / 2))
    u = nu + omega2
    r = a2 * (1 - ecc2 * ecc2) / (1 + ecc2 * math.cos(nu))
    return (r * (math.cos(node) * math.cos(u) - math.sin(node) * math.sin(u) * math.cos(inc2)),
            r * (math.sin(node) * math.cos(u) + math.cos(node) * math.sin(u) * math.cos(inc2)),
            r * math.sin(u) * math.sin(inc2))


def elaz(rx, ry, rz, sx, sy, sz):
    # Geodetic latitude of the receiver on WGS-84 by plain iteration.
    a, f = 6378137.0, 1 / 298.257223563
    e2 = f * (2 - f)
    p = math.hypot(rx, ry)
    lon = math.atan2(ry, rx)
    lat = math.atan2(rz, p * (1 - e2))
    for _ in range(20):
        n = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
        h = p / math.cos(lat) - n
        lat = math.atan2(rz, p * (1 - e2 * n / (n + h)))
    dx, dy, dz = sx - rx, sy - ry, sz - rz
    east = -math.sin(lon) * dx + math.cos(lon) * dy
    north = -math.sin(lat) * math.cos(lon) * dx - math.sin(lat) * math.sin(lon) * dy + math.cos(lat) * dz
    up = math.cos(lat) * math.cos(lon) * dx + math.cos(lat) * math.sin(lon) * dy + math.sin(lat) * dz
    el = math.degrees(math.atan2(up, math.hypot(east, north)))
    az = math.degrees(math.atan2(east, north)) % 360.0
    return el, az


def main():
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        values = [float(v) for v in parts[1:]]
        result = {"gps": gps, "glo": glo, "elaz": elaz}[parts[0]](*values)
        print(" ".join("%.6f" % v for v in result))


if __name__ == "__main__":
    main()
