"""Client cases run by the connection tests against an in-process server; prints what it saw."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "Tests", "Integration"))
import vantaged_client as vc  # noqa: E402

SERVICE = "com.veltrix.test.ipcserver"


def main(case):
    with vc.Connection(SERVICE) as c:
        if case == "named-reply":
            reply = c.request("kQJConnectionMessageRegisterAsLocationClient",
                              {"kQJConnectionMessageClientNameKey": "python"})
            print(reply.name, reply.payload()["echo"])
        elif case == "disallowed-class":
            reply = c.request("kQJConnectionMessageRanging",
                              {"peer": {"$class": "_QJRangingPeer", "address": "aa:bb"}})
            print(reply.name, reply.payload()["decoded"])
        elif case == "descriptors":
            r0, w0 = os.pipe()
            r1, w1 = os.pipe()
            os.write(w0, b"zero")
            os.write(w1, b"one")
            reply = c.request("kQJConnectionMessageSensorRecorderWriteSensorDataToFileByDateRange", {}, [r0, r1])
            print(reply.name, reply.payload()["read"])
        else:
            raise SystemExit("unknown case " + case)


if __name__ == "__main__":
    main(sys.argv[1])
