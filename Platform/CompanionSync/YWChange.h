#pragma once
// The companion sync service's change objects, as far as the daemon's own sync objects take part in
// it: an object has a sync identity, a change is an object with a change type (1 add, 2 update, 3
// delete), and a serializer turns the service's changes into bytes and back. The service
// (PVCompanionSyncService.h: the daemon's QJPairedSyncService, PVCompanionSyncSim in tests) carries
// records as bytes; the sync managers' delegates turn their changes into those bytes and back here.
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <memory>
#include <string>

class YWObject {
public:
    virtual ~YWObject() = default;
    virtual std::string syncId() const = 0;
    virtual void setSyncId(const std::string& syncId) = 0;
    virtual std::string objectIdentifier() const = 0;
    virtual void setObjectIdentifier(const std::string& identifier) = 0;
    // The object's version sequencer; null when it keeps none.
    virtual PVTypeRef sequencer() const = 0;
};

class YWChange : public virtual YWObject {
public:
    enum : int32_t { kYWChangeTypeAdd = 1, kYWChangeTypeUpdate = 2, kYWChangeTypeDelete = 3 };
    virtual int32_t changeType() const = 0;
    virtual void setChangeType(int32_t type) = 0;
};

class YWChangeSerializer {
public:
    virtual ~YWChangeSerializer() = default;
    // Null for a change the serializer does not know.
    virtual PVDataRef dataFromChange(const YWChange& change) = 0;
    virtual std::shared_ptr<YWChange> changeFromData(const PVDataRef& data, int64_t type) = 0;
    virtual PVDataRef encodeYWChangeForBackwardCompatibility(const YWChange& change,
                                                             int64_t protocolVersion) = 0;
    virtual std::shared_ptr<YWChange> decodeChangeData(const PVDataRef& data, int64_t protocolVersion,
                                                       int64_t type) = 0;
};
