#pragma once
// QJAuthSerializer: the serializer the authorization sync sessions with the paired phone use: a
// QJPairsyncAuthObject change becomes its message bytes and bytes become one again. No state.
#include "Platform/CompanionSync/YWChange.h"

class QJAuthSerializer final : public YWChangeSerializer {
public:
    // The change's bytes when it is a QJPairsyncAuthObject, else null.
    PVDataRef dataFromChange(const YWChange& change) override;
    // A new QJPairsyncAuthObject read from the bytes (the type is not looked at).
    std::shared_ptr<YWChange> changeFromData(const PVDataRef& data, int64_t type) override;
    PVDataRef encodeYWChangeForBackwardCompatibility(const YWChange& change,
                                                     int64_t protocolVersion) override;
    std::shared_ptr<YWChange> decodeChangeData(const PVDataRef& data, int64_t protocolVersion,
                                               int64_t type) override;
};
