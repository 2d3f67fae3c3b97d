"""A client of vantaged's IPC services in Python's standard library, so that tests can act as any app.

One message is one SOCK_SEQPACKET packet: a 36-byte little-endian header (magic "VDIP", version 1,
header length, flags, message id, reply id, body length, descriptor count) and the message dictionary as
a binary property list. Descriptors travel as SCM_RIGHTS; the dictionary's
"kQJConnectionMessageFileDescriptorKey" lists their indexes. Payloads under "kQJConnectionMessageInfoKey"
are keyed archives (archive/unarchive below).
"""
import datetime
import errno
import os
import plistlib
import socket
import struct
import time

HEADER = struct.Struct("<IHHIQQII")
MAGIC = 0x50494456
VERSION = 1
WANTS_REPLY = 1
IS_REPLY = 2
HELLO = 4
GOODBYE = 8
MAX_PACKET = 128 * 1024
MAX_DESCRIPTORS = 16

NAME_KEY = "kQJConnectionMessageNameKey"
INFO_KEY = "kQJConnectionMessageInfoKey"
FD_KEY = "kQJConnectionMessageFileDescriptorKey"
REGISTRATION = "com.veltrix.vantaged.registration"

DEFAULT_CLASSES = {"PVArray", "PVDictionary", "PVString", "PVData", "PVDate", "PVNumber"}


class ArchiveError(ValueError):
    pass


def _encode(value):
    if isinstance(value, dict):
        if "$class" in value:
            fields = {k: _encode(v) for k, v in value.items() if k != "$class"}
            return {"$class": value["$class"], "$fields": fields}
        return {"$class": "PVDictionary", "$entries": {k: _encode(v) for k, v in value.items()}}
    if isinstance(value, (list, tuple)):
        return [_encode(v) for v in value]
    return value


def archive(obj):
    """The keyed archive of obj; a dict with "$class" is an object of that class."""
    top = {"$archiver": "PVKeyedArchiver", "$version": 1, "$top": {"root": _encode(obj)}}
    return plistlib.dumps(top, fmt=plistlib.FMT_BINARY)


def _class_of_scalar(value):
    if isinstance(value, str):
        return "PVString"
    if isinstance(value, (bool, int, float)):
        return "PVNumber"
    if isinstance(value, bytes):
        return "PVData"
    return "PVDate"


def _decode(node, allowed, field):
    if isinstance(node, list):
        if "PVArray" not in allowed:
            raise ArchiveError("class PVArray is not allowed")
        return [_decode(n, allowed, False) for n in node]
    if isinstance(node, dict):
        name = node.get("$class")
        if not isinstance(name, str) or len(node) != 2:
            raise ArchiveError("object without a class")
        if name not in allowed:
            raise ArchiveError(f"class {name} is not allowed")
        if name == "PVDictionary":
            return {k: _decode(v, allowed, False) for k, v in node["$entries"].items()}
        out = {k: _decode(v, allowed, True) for k, v in node["$fields"].items()}
        out["$class"] = name
        return out
    if not field and _class_of_scalar(node) not in allowed:
        raise ArchiveError(f"class {_class_of_scalar(node)} is not allowed")
    return node


def unarchive(data, allowed=DEFAULT_CLASSES):
    top = plistlib.loads(data)
    if not isinstance(top, dict) or top.get("$archiver") != "PVKeyedArchiver" or top.get("$version") != 1:
        raise ArchiveError("not a keyed archive")
    return _decode(top["$top"]["root"], set(allowed), False)


class Message:
    def __init__(self, body, fds, flags, message_id, reply_id):
        self.body = body
        self.fds = fds
        self.flags = flags
        self.message_id = message_id
        self.reply_id = reply_id

    @property
    def name(self):
        return self.body.get(NAME_KEY, "")

    def payload(self, allowed=DEFAULT_CLASSES):
        data = self.body.get(INFO_KEY)
        return None if data is None else unarchive(data, allowed)


def socket_path(service=REGISTRATION, root=None):
    return os.path.join(root or os.environ["VANTAGED_ROOT"], "run", service)


class Connection:
    """A connection to a service under the root (VANTAGED_ROOT unless given)."""

    def __init__(self, service=REGISTRATION, root=None, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.settimeout(timeout)
        self.sock.connect(socket_path(service, root))
        self._next_id = 1

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, body, fds=(), flags=0, reply_id=0, descriptor_count=None):
        """Sends one packet; returns its message id."""
        data = plistlib.dumps(body, fmt=plistlib.FMT_BINARY)
        message_id = self._next_id
        self._next_id += 1
        count = len(fds) if descriptor_count is None else descriptor_count
        header = HEADER.pack(MAGIC, VERSION, HEADER.size, flags, message_id, reply_id, len(data), count)
        packet = header + data
        # A busy machine can be short of socket buffers for a moment (ENOBUFS): the packet is sent again
        # until the connection's own time-out, as a sender that means to deliver it would.
        deadline = time.monotonic() + (self.sock.gettimeout() or 30)
        while True:
            try:
                if fds:
                    socket.send_fds(self.sock, [packet], list(fds))
                else:
                    self.sock.send(packet)
                return message_id
            except OSError as e:
                if e.errno != errno.ENOBUFS or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)

    def send(self, name, payload=None, fds=(), wants_reply=False):
        body = {NAME_KEY: name}
        if payload is not None:
            body[INFO_KEY] = archive(payload)
        if fds:
            body[FD_KEY] = list(range(len(fds)))
        return self.send_raw(body, fds, WANTS_REPLY if wants_reply else 0)

    def receive(self):
        """The next message (control packets skipped); None when the service closed the connection."""
        while True:
            data, fds, _flags, _addr = socket.recv_fds(self.sock, MAX_PACKET, MAX_DESCRIPTORS)
            if not data:
                return None
            magic, version, hlen, flags, mid, rid, blen, count = HEADER.unpack_from(data)
            if magic != MAGIC or version != VERSION or hlen != HEADER.size or blen != len(data) - hlen:
                raise ValueError("malformed packet")
            if flags & GOODBYE:
                return None
            if flags & HELLO:
                continue
            return Message(plistlib.loads(data[hlen:]), fds, flags, mid, rid)

    def request(self, name, payload=None, fds=()):
        """Sends a request and returns its reply (messages before it are skipped)."""
        message_id = self.send(name, payload, fds, wants_reply=True)
        while True:
            reply = self.receive()
            if reply is None or (reply.flags & IS_REPLY and reply.reply_id == message_id):
                return reply

    def reply(self, request, name, payload=None):
        body = {NAME_KEY: name}
        if payload is not None:
            body[INFO_KEY] = archive(payload)
        self.send_raw(body, flags=IS_REPLY, reply_id=request.message_id)


# ---- what the tools share ----

# Absolute time counts from 2001-01-01.
ABSOLUTE_TIME_EPOCH = 978307200


def absolute_time(value):
    """A date of a payload as a number of absolute time (seconds since 2001-01-01), as the records give
    times; anything else unchanged."""
    if not isinstance(value, datetime.datetime):
        return value
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return value.timestamp() - ABSOLUTE_TIME_EPOCH


def json_value(value):
    """For json.dumps(default=...): dates as absolute time, bytes as their length, anything else as text,
    so that no payload ends a tool."""
    if isinstance(value, datetime.datetime):
        return absolute_time(value)
    if isinstance(value, (bytes, bytearray)):
        return "<%d bytes>" % len(value)
    return str(value)


def unreachable(root, error=None, service=REGISTRATION):
    """Why a tool cannot reach the daemon's service below root, as the text of its error line: no root, no
    daemon running there (no socket, or nobody listening on it), or the error itself. None when nothing is
    known to be wrong (before connecting, error None)."""
    if not root:
        return "no root given (give --root, or set VANTAGED_ROOT)"
    if not os.path.isdir(root):
        return "no root %r (give --root, or set VANTAGED_ROOT)" % root
    path = socket_path(service, root)
    if not os.path.exists(path):
        return "vantaged is not running below %r (no %s)" % (root, os.path.relpath(path, root))
    if isinstance(error, (ConnectionRefusedError, FileNotFoundError)) or \
            getattr(error, "errno", None) in (errno.ECONNREFUSED, errno.ENOENT):
        return "vantaged is not running below %r (nobody listens on %s)" % (root, os.path.relpath(path, root))
    if isinstance(error, TimeoutError):
        return "vantaged below %r did not answer in time" % root
    if error is not None:
        return "cannot reach vantaged below %r: %s" % (root, getattr(error, "strerror", None) or error)
    return None


def registered_connection(root):
    """A connection to the registration service below root that has registered as a client of SDK 11."""
    client = Connection(root=root)
    client.send("LocationManager/kQJConnectionMessageRegistration", {"kQJConnectionMessageClientSDKKey": 0x000B0000})
    return client


def collect(client, name, count, seconds, allowed=DEFAULT_CLASSES):
    """The payloads of up to count messages of that name that come within seconds (others are skipped);
    fewer when the time runs out or the service closes the connection."""
    received = []
    deadline = time.monotonic() + seconds
    while len(received) < count and time.monotonic() < deadline:
        try:
            message = client.receive()
        except (socket.timeout, TimeoutError):
            continue
        if message is None:
            break
        if message.name == name:
            received.append(message.payload(allowed))
    return received


MOTION_ACTIVITY_UPDATE = "kQJConnectionMessageMotionActivityUpdate"
MOTION_ACTIVITY_QUERY = "kQJConnectionMessageMotionActivityQuery"
# How far back a new subscriber looks for the activity that holds now: a day of the history (which keeps
# seven; the daemon answers at most its newest 400 records).
CURRENT_ACTIVITY_WINDOW = 86400.0


class CurrentActivity:
    """The motion activity that holds when a client subscribes, for a tool to print before the changes.

    The daemon hands the current activity only to the first client of the motion-state service's activity
    notification, and the daemon's own services that follow the motion state (GNSS control, pedometer
    assistance) usually are that client; a later subscriber hears nothing until the activity changes. So the tool also asks for the history of
    the last day as it subscribes: its newest record is the activity that holds now. An update that
    arrives before the answer is newer, and the answer is then dropped; the daemon's own copy of the
    current activity, when it comes after the answer, is not printed twice."""

    def __init__(self, connection, now=None):
        now = time.time() - ABSOLUTE_TIME_EPOCH if now is None else now
        self.query = connection.send(MOTION_ACTIVITY_QUERY, {"JXMotionActivityStartTime": now - CURRENT_ACTIVITY_WINDOW,
                                                             "JXMotionActivityStopTime": now}, wants_reply=True)
        self.answered = False
        self.shown = None

    def is_answer(self, message):
        return bool(message.flags & IS_REPLY) and message.reply_id == self.query

    def answer(self, payload):
        """From the history's answer: the activity to print first (None for none), or the error code under
        "JXErrorMessage" (an int)."""
        self.answered = True
        payload = payload or {}
        if "JXErrorMessage" in payload:
            return payload["JXErrorMessage"]
        if self.shown is not None:
            return None
        history = [a for a in payload.get("JXMotionActivityDataArray", []) if isinstance(a, dict)]
        if not history:
            return None
        newest = max(history, key=lambda a: a.get("startTime", 0))
        self.shown = (newest.get("type"), newest.get("startTime"))
        return newest

    def update(self, activity):
        """Whether an update's activity is to be printed (not the one printed from the history)."""
        key = (activity.get("type"), activity.get("startTime"))
        repeated = self.shown == key
        self.shown = key
        return not repeated

