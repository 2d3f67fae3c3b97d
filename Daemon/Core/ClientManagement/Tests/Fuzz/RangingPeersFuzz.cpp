// libFuzzer target: bytes of a client's peer-ranging payload, decoded as the session decodes it (the
// keyed archive with the ranging peer class) and its peers array read as the session reads it.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Shared/Bluetooth/QJPeerRanging_Type.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QJConnectionMessageClassSet classes = QJConnectionMessage::defaultClasses();
    classes.insert("_QJRangingPeer");
    auto payload = PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(data, size, classes));
    auto peers = payload ? payload->valueForKeyAs<PVArray>("kQJConnectionMessageRangingPeersKey") : nullptr;
    if (!peers)
        return 0;
    std::vector<QJRangingPeerInternal> good;
    std::vector<PVTypeRef> bad;
    QJDaemonClient::readRangingPeers(*peers, 4, good, bad);
    if (good.size() + bad.size() != peers->count())
        __builtin_trap();
    return 0;
}
