#include "Daemon/Core/ClientManagement/QJAuthSerializer.h"

#include "External/SyncObjects/QJPairsyncAuthObject.h"

PVDataRef QJAuthSerializer::dataFromChange(const YWChange& change) {
    auto* object = dynamic_cast<const QJPairsyncAuthObject*>(&change);
    // A change without a client key has no bytes: writing one would break the record's invariant.
    return object && object->hasClientKey() ? object->data() : nullptr;
}

std::shared_ptr<YWChange> QJAuthSerializer::changeFromData(const PVDataRef& data, int64_t) {
    return QJPairsyncAuthObject::initWithData(data);
}

PVDataRef QJAuthSerializer::encodeYWChangeForBackwardCompatibility(const YWChange& change, int64_t) {
    return dataFromChange(change);
}

std::shared_ptr<YWChange> QJAuthSerializer::decodeChangeData(const PVDataRef& data, int64_t, int64_t type) {
    return changeFromData(data, type);
}
