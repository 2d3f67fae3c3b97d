#!/usr/bin/env python3
"""A fake location server for tests and the simulated world: HTTPS on 127.0.0.1 only, answering
location queries (request type 1) and nearby queries (type 3) from a fixture file of access-point and
cell positions, with switches for errors, delays and unknown answers.

  fake_location_server.py --make-certificates DIR
      makes a test certificate authority (DIR/ca.pem) and a server certificate for 127.0.0.1 signed by
      it (DIR/server.pem, DIR/server.key) with the openssl program.
  fake_location_server.py --make-assistance-files DIR
      writes a predicted-orbit file (DIR/xtra.bin: version 2, little-endian, 12000 bytes with a GPS almanac
      record and a correct checksum) and an integrity file (DIR/rti.bin: one GPS mask record and a
      signature record, signed with a P-256 key made for it, DIR/rti-key.pem) with the key table that
      verifies it (DIR/rti-keys, key index 1: the daemon reads it as ROOT/etc/vantaged/gnss-rti-keys).
  fake_location_server.py --certificates DIR --fixture FILE [--port N] [--status CODE] [--delay SECONDS]
                          [--unknown] [--redirect URL] [--garbage] [--journal FILE] [--lifeline]
                          [--tiles DIR] [--wmm FILE] [--s911-status CODE|none] [--xtra FILE] [--rti FILE]
      serves until killed; prints "port N" once listening.

Tiles (--tiles DIR): a GET of a tile's server path (for instance /1/143441/v1/<file>.gz) answers the file
at that path below DIR, 404 when there is none; a path with empty, "." or ".." parts, or one that leads
out of DIR through a link, is 404 too. Every GET is written to the journal ({"method": "GET", "path"}).

Supplemented 911 (--s911-status CODE|none): a POST to /s911 (or below it) is the emergency actor's
form-encoded location message; it is journalled ({"s911": true, "path", "time", "body", "headers": the
Content-Type, Content-Length and client-information headers}) and answered with CODE (202 by default:
412, 450 or 500 try the carrier's other answers) or, with "none", with nothing: the connection is closed.

The geomagnetic model (--wmm FILE): a GET of /wmm/WMM.dat answers FILE; any other /wmm/ path, or that one
without --wmm, is 404. These GETs come before the tiles and are not journalled.

GNSS assistance files (--xtra FILE, --rti FILE): a GET of a GNSS daemon device's predicted-orbit path
(/lto/7day/v5/latest/lto2.dat or /xof/GPS_GLO_QZS_GAL_SBA.xof) or of the baseband-integrated controller's
(/xtra/xtra2.bin, /xtra/xtra3gr.bin, /xtra/xtra3grej.bin) answers the --xtra file, one of the integrity
paths (/lto/rtistatus4.dat, /xof/current.rti, /xtra/xtra3int.bin) the --rti file; without the option, 404. These GETs are
journalled ({"method": "GET", "path"}) and come before the tiles.

Framing (the platform's protocol-buffer session requester): a POST whose body is the request message and
whose header X-Veltrix-Request-Type is its type code; the answer, status 200, is the response message.
Only the Python standard library is used: the few messages are encoded and decoded here by hand.
"""
import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

# The GNSS daemon device's download paths (Daemon/Positioning/GPS/Device/QJGnssDaemonDeviceFiles.cpp)
# and the baseband-integrated controller's (Daemon/Positioning/GPS/Zephyr).
ASSISTANCE_PATHS = {"/lto/7day/v5/latest/lto2.dat": "xtra", "/xof/GPS_GLO_QZS_GAL_SBA.xof": "xtra",
                    "/lto/rtistatus4.dat": "rti", "/xof/current.rti": "rti",
                    "/xtra/xtra2.bin": "xtra", "/xtra/xtra3gr.bin": "xtra", "/xtra/xtra3grej.bin": "xtra",
                    "/xtra/xtra3int.bin": "rti"}

def xtra_checksum(data, big):
    """The predicted-orbit file's checksum: a division by 0x11BD65062 over 32-bit words."""
    order = "big" if big else "little"
    h = int.from_bytes(data[0:4], order)
    n, p = len(data), 0
    while n - p > 4:
        if n - p >= 8:
            w = int.from_bytes(data[p + 4:p + 8], order)
        else:
            w = int.from_bytes((data[p + 4:n] + b"\0\0\0\0")[:4], "big")
        for bit in range(31, -1, -1):
            top = h >> 31
            h = ((h << 1) & 0xFFFFFFFF) | ((w >> bit) & 1)
            if top:
                h ^= 0x1BD65062
        p += 4
    if h & 0x80000000:
        h ^= 0x8DEB2831
    return h


def make_assistance_files(directory):
    import struct
    os.makedirs(directory, exist_ok=True)
    header = bytes([0, 54]) + struct.pack("<IBIIHIHIBBBHIBB", 1, 2, 0, 12000, 2295, 0, 2295, 3600000, 6, 7,
                                          1, 2295, 3600000, 4, 5) + bytes(16)
    almanac = struct.pack("<BBHBhhIiiihhH", 1, 0, 8202, 78, 2336, -2600, 10554432, -5100000, 2264000, 1100000,
                          -512, 32, 2295)
    body = header + struct.pack("<BHB", 3, 32, 1) + almanac
    body += struct.pack("<BH", 9, 12000 - len(body) - 3)
    data = bytearray(body + bytes(12000 - len(body)))
    data[7:11] = xtra_checksum(bytes(data), False).to_bytes(4, "little")
    with open(os.path.join(directory, "xtra.bin"), "wb") as f:
        f.write(bytes(data))
    # One GPS mask record, then the signature record: id 30, size 66, key index 1, the 64 bytes r || s of
    # ECDSA P-256 over the SHA-256 of the whole file with those 64 bytes zeroed.
    rti = bytearray(40) + bytes([101, 4, 0, 0, 0, 0, 1]) + bytes([30, 66, 0, 1, 0]) + bytes(64)
    rti[17:21] = len(rti).to_bytes(4, "little")
    key = os.path.join(directory, "rti-key.pem")
    run = lambda *args, **kw: subprocess.run(["openssl", *args], check=True, capture_output=True, **kw).stdout
    run("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key)
    os.chmod(key, 0o600)
    rti[-64:] = der_signature_to_raw(run("dgst", "-sha256", "-sign", key, input=bytes(rti)))
    with open(os.path.join(directory, "rti.bin"), "wb") as f:
        f.write(bytes(rti))
    point = run("ec", "-in", key, "-pubout", "-outform", "DER")[-64:]  # X then Y after the 0x04
    with open(os.path.join(directory, "rti-keys"), "w") as f:
        f.write("# the fake location server's integrity-file key\n1 %s\n" % point.hex())


def der_signature_to_raw(der):
    """r || s, 32 bytes each, of a DER ECDSA signature (SEQUENCE of two INTEGERs)."""
    def integer(at):
        assert der[at] == 2
        length = der[at + 1]
        return int.from_bytes(der[at + 2:at + 2 + length], "big"), at + 2 + length
    at = 2 if der[1] < 0x80 else 3
    r, at = integer(at)
    s, _ = integer(at)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


# ---- wire format ------------------------------------------------------------------------------------

def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7


def fields(data):
    """(number, wire type, value) of each field; value is an int or bytes."""
    pos, out = 0, []
    while pos < len(data):
        key, pos = read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = read_varint(data, pos)
        elif wire == 2:
            length, pos = read_varint(data, pos)
            if pos + length > len(data):
                raise ValueError("truncated field")
            value, pos = data[pos:pos + length], pos + length
        elif wire == 1:
            value, pos = data[pos:pos + 8], pos + 8
        elif wire == 5:
            value, pos = data[pos:pos + 4], pos + 4
        else:
            raise ValueError("unsupported wire type")
        out.append((number, wire, value))
    return out


def signed(value, bits=64):
    return value - (1 << 64) if value >= 1 << 63 else value


def varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def put_int(number, value):
    return varint(number << 3) + varint(value)


def put_bytes(number, value):
    return varint((number << 3) | 2) + varint(len(value)) + value


def location(entry):
    if entry is None:
        return put_int(1, 0) + put_int(2, 0) + put_int(3, -1)
    out = put_int(1, int(entry["lat"] * 1e8)) + put_int(2, int(entry["lon"] * 1e8)) + put_int(3, entry.get("acc", 30))
    for name, number in (("altitude", 5), ("verticalAccuracy", 6), ("confidence", 7), ("score", 11),
                         ("reach", 12), ("infoMask", 13)):
        if name in entry:
            out += put_int(number, entry[name])
    return out

# ---- answers ----------------------------------------------------------------------------------------

CELL_KEYS = {
    # request field: (response field, identity field numbers, fixture list)
    1: (1, (1, 2, 3, 4), "gsm"),
    27: (23, (1, 2, 3, 4), "scdma"),
    25: (22, (1, 2, 3, 4), "lte"),
    21: (21, (1, 3, 4, 5), "cdma"),
}
LOCATION_FIELD = {"gsm": 5, "scdma": 5, "lte": 5, "cdma": 6}


class World:
    def __init__(self, fixture, unknown):
        with open(fixture) as f:
            data = json.load(f)
        self.access_points = {k.lower(): v for k, v in data.get("accessPoints", {}).items()}
        self.cells = data.get("cells", {})
        self.unknown = unknown

    def cell(self, family, identity):
        if self.unknown:
            return None
        for entry in self.cells.get(family, []):
            if tuple(entry["id"]) == identity:
                return entry
        return None

    def location_answer(self, body):
        out = b""
        for number, wire, value in fields(body):
            if number == 2 and wire == 2:
                mac = next((v.decode() for n, w, v in fields(value) if n == 1 and w == 2), "")
                entry = None if self.unknown else self.access_points.get(mac.lower())
                ap = put_bytes(1, mac.encode()) + put_bytes(2, location(entry))
                if entry and "channel" in entry:
                    ap += put_int(21, entry["channel"])
                out += put_bytes(2, ap)
            elif number in CELL_KEYS and wire == 2:
                response_field, ids, family = CELL_KEYS[number]
                tower = {n: signed(v) for n, w, v in fields(value) if w == 0}
                identity = tuple(tower.get(i, 0) for i in ids)
                entry = self.cell(family, identity)
                echo = b"".join(put_int(n, tower[n]) for n in sorted(tower))
                out += put_bytes(response_field, echo + put_bytes(LOCATION_FIELD[family], location(entry)))
        return out

    def nearby_answer(self, body):
        out = b""
        if self.unknown:
            return out
        for mac, entry in sorted(self.access_points.items()):
            ap = put_bytes(1, mac.encode()) + put_bytes(2, location(entry))
            if "channel" in entry:
                ap += put_int(21, entry["channel"])
            out += put_bytes(2, ap)
        return out


def tile_file(root, path):
    """The bytes of the file that the request path names below root, or None."""
    path = path.split("?", 1)[0]
    parts = path.split("/")
    if not path.startswith("/") or any(part in ("", ".", "..") for part in parts[1:]):
        return None
    base = os.path.realpath(root)
    candidate = os.path.realpath(os.path.join(base, *parts[1:]))
    if os.path.commonpath([base, candidate]) != base or not os.path.isfile(candidate):
        return None
    with open(candidate, "rb") as f:
        return f.read()


def make_certificates(directory):
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-subj", "/CN=vantaged test location authority", "-keyout", p("ca.key"), "-out", p("ca.pem"))
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", p("server.key"), "-out", p("server.csr"))
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
        "-days", "2", "-extfile", p("server.ext"), "-out", p("server.pem"))
    for name in ("ca.key", "server.key"):
        os.chmod(p(name), 0o600)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--make-certificates")
    parser.add_argument("--make-assistance-files")
    parser.add_argument("--certificates")
    parser.add_argument("--fixture")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--unknown", action="store_true")
    parser.add_argument("--redirect")
    parser.add_argument("--garbage", action="store_true")
    parser.add_argument("--journal")
    parser.add_argument("--lifeline", action="store_true", help="exit when standard input ends (the parent died)")
    parser.add_argument("--tiles", help="serve tile files from this directory to GET requests")
    parser.add_argument("--wmm", help="the World Magnetic Model coefficient file served under /wmm/WMM.dat")
    parser.add_argument("--xtra", help="the predicted-orbit file served under the GNSS assistance paths")
    parser.add_argument("--rti", help="the integrity file served under the GNSS integrity paths")
    parser.add_argument("--s911-status", default="202",
                        help="the answer to a Supplemented 911 POST to /s911: a status code or none")
    args = parser.parse_args()
    if args.make_certificates:
        make_certificates(args.make_certificates)
        return 0
    if args.make_assistance_files:
        make_assistance_files(args.make_assistance_files)
        return 0
    if not args.certificates or not args.fixture:
        parser.error("--certificates and --fixture are needed to serve")
    world = World(args.fixture, args.unknown)
    journal_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Type", "application/x-protobuf")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def s911(self, body):
            if args.journal:
                headers = {name: self.headers.get(name) for name in
                           ("Content-Type", "Content-Length", "X-Orvo-Client-Info") if self.headers.get(name)}
                with journal_lock, open(args.journal, "a") as f:
                    f.write(json.dumps({"s911": True, "path": self.path, "time": time.time(),
                                        "body": body.decode("utf-8", "replace"), "headers": headers}) + "\n")
            if args.s911_status == "none":
                self.close_connection = True
                return
            self.send_response(int(args.s911_status))
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True

        def do_POST(self):
            length = min(int(self.headers.get("Content-Length", "0") or 0), 1 << 20)
            body = self.rfile.read(length)
            if self.path == "/s911" or self.path.startswith("/s911/"):
                return self.s911(body)
            kind = self.headers.get("X-Veltrix-Request-Type", "")
            if args.journal:
                with journal_lock, open(args.journal, "a") as f:
                    f.write(json.dumps({"path": self.path, "type": kind, "connection": self.headers.get("Connection"),
                                        "body": body.hex()}) + "\n")
            if args.delay:
                time.sleep(args.delay)
            if args.redirect:
                return self.answer(307, headers=[("Location", args.redirect)])
            if args.status != 200:
                return self.answer(args.status, b"server error")
            if args.garbage:
                return self.answer(200, b"\x0a\xff\xff\xff\xff\x0f")
            try:
                reply = world.nearby_answer(body) if kind == "3" else world.location_answer(body)
            except ValueError:
                return self.answer(400, b"malformed request")
            self.answer(200, reply)

        def do_GET(self):
            # The geomagnetic model's coefficient file; every other GET is a tile's.
            if self.path == "/wmm/WMM.dat" and args.wmm:
                with open(args.wmm, "rb") as f:
                    return self.answer(200, f.read())
            if self.path.startswith("/wmm/"):
                return self.answer(404)
            assistance = ASSISTANCE_PATHS.get(self.path)
            if assistance:
                if args.journal:
                    with journal_lock, open(args.journal, "a") as f:
                        f.write(json.dumps({"method": "GET", "path": self.path}) + "\n")
                served = getattr(args, assistance)
                if not served:
                    return self.answer(404)
                with open(served, "rb") as f:
                    return self.answer(200, f.read())
            if not args.tiles:
                return self.answer(405)
            if args.journal:
                with journal_lock, open(args.journal, "a") as f:
                    f.write(json.dumps({"method": "GET", "path": self.path}) + "\n")
            body = tile_file(args.tiles, self.path)
            if body is None:
                return self.answer(404)
            self.answer(200, body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(args.certificates, "server.pem"), os.path.join(args.certificates, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    if args.lifeline:
        def watch():
            sys.stdin.buffer.read()
            os._exit(0)
        threading.Thread(target=watch, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
