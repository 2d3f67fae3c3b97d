#!/usr/bin/env python3
"""A fake collection server for tests and the simulated world: HTTPS on 127.0.0.1 only, taking the
harvester's uploads at the eight collection endpoint paths and answering with an empty body and a Date
header. It uses the fake location server's test certificates (fake_location_server.py
--make-certificates DIR).

  fake_collection_server.py --certificates DIR [--port N] [--status CODE] [--delay SECONDS] [--no-date]
                            [--journal FILE] [--bodies DIR] [--lifeline]
      serves until killed; prints "port N" once listening.

Each POST is one request archive: the primary header (big-endian: version 16 bits, three strings each
behind a 16-bit byte count: locale, bundle identifier, OS version; request code 32 bits; payload length
32 bits) and the request message. The journal gets one JSON line per POST: {"path", "known" (one of the
eight paths), "requestCode", "version", "payloadLength", "bodyBytes", "records": {field number: count of
top-level fields}} or, for a body that is not a request archive, {"path", "malformed": reason}. Only
counts are journalled, never the records' contents (they are location history). --status answers that
status, --delay waits before answering, --no-date leaves the Date header out. --bodies (tests only, for
reading the records back) also keeps each POST's body as DIR/<n>.body, n counting from 1, and the journal
line then names it ("body").
Only the Python standard library is used.
"""
import argparse
import email.utils
import http.server
import json
import os
import ssl
import struct
import sys
import threading
import time

ENDPOINTS = ("/au", "/pds/pd", "/hcy/pbcwloc", "/incs", "/pbu", "/hvr/aploc", "/psr", "/hvr/trc")
MAX_BODY = 64 << 20


def varint(data, at):
    value, shift = 0, 0
    while True:
        if at >= len(data) or shift > 63:
            raise ValueError("truncated varint")
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return value, at
        shift += 7


def count_fields(message):
    """Top-level fields of a protocol-buffer message: {field number: count}."""
    counts, at = {}, 0
    while at < len(message):
        key, at = varint(message, at)
        field, wire = key >> 3, key & 7
        if field == 0:
            raise ValueError("field 0")
        if wire == 0:
            _, at = varint(message, at)
        elif wire == 1:
            at += 8
        elif wire == 2:
            length, at = varint(message, at)
            at += length
        elif wire == 5:
            at += 4
        else:
            raise ValueError("wire type %d" % wire)
        if at > len(message):
            raise ValueError("truncated field")
        counts[field] = counts.get(field, 0) + 1
    return counts


def parse_archive(body):
    """The primary header's values and the message's field counts; ValueError for anything else."""
    at = 0

    def take(n):
        nonlocal at
        if at + n > len(body):
            raise ValueError("truncated header")
        chunk = body[at:at + n]
        at += n
        return chunk

    (version,) = struct.unpack(">H", take(2))
    strings = []
    for _ in range(3):
        (n,) = struct.unpack(">H", take(2))
        strings.append(take(n).decode("utf-8", "replace"))
    code, length = struct.unpack(">II", take(8))
    message = body[at:]
    if length != len(message):
        raise ValueError("payload length %d for %d bytes" % (length, len(message)))
    return {"version": version, "locale": strings[0], "bundle": strings[1], "os": strings[2],
            "requestCode": code, "payloadLength": length, "records": count_fields(message)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--certificates", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--delay", type=float, default=0)
    parser.add_argument("--no-date", action="store_true")
    parser.add_argument("--journal")
    parser.add_argument("--bodies", help="keep each body in this directory (tests only)")
    parser.add_argument("--lifeline", action="store_true", help="exit when standard input ends (the parent died)")
    args = parser.parse_args()
    journal_lock = threading.Lock()
    posted = [0]
    if args.bodies:
        os.makedirs(args.bodies, mode=0o700, exist_ok=True)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0") or 0)
            body = self.rfile.read(min(max(length, 0), MAX_BODY))
            entry = {"path": self.path, "known": self.path in ENDPOINTS, "bodyBytes": len(body)}
            try:
                parsed = parse_archive(body)
                entry.update({k: parsed[k] for k in ("version", "requestCode", "payloadLength")})
                entry["records"] = {str(k): v for k, v in sorted(parsed["records"].items())}
            except (ValueError, struct.error) as error:
                entry["malformed"] = str(error)
            with journal_lock:
                posted[0] += 1
                if args.bodies:
                    name = "%d.body" % posted[0]
                    with open(os.path.join(args.bodies, name), "wb") as f:
                        f.write(body)
                    entry["body"] = name
                if args.journal:
                    with open(args.journal, "a") as f:
                        f.write(json.dumps(entry) + "\n")
            if args.delay:
                time.sleep(args.delay)
            self.send_response(args.status if self.path in ENDPOINTS else 404)
            if not args.no_date:
                self.send_header("Date", email.utils.formatdate(usegmt=True))
            self.send_header("Content-Length", "0")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True

        def send_response(self, code, message=None):
            # The standard handler adds a Date of its own; --no-date must leave it out.
            self.log_request(code)
            self.send_response_only(code, message)
            self.send_header("Server", "fake-collection-server")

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
