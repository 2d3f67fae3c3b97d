// Streamed-fix records from arbitrary bytes: both decoders, and a re-encoding of what they keep.
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJStreamedLocationPrivate p;
    if (p.initWithData(data, size)) {
        const std::vector<uint8_t> again = p.data();
        QJStreamedLocationPrivate q;
        q.initWithData(again.data(), again.size());
        (void)q.daemonLocationPrivate();
    }
    QJStreamedLocationInternal i;
    if (i.initWithData(data, size)) {
        QJDaemonLocation l;
        i.mergeIntoDaemonLocation(l);
    }
    return 0;
}
