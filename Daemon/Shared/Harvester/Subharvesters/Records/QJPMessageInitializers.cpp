#include "Daemon/Shared/Harvester/Subharvesters/Records/QJPMessageInitializers.h"

#include "Platform/Device/PVExternalAccessory.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

qjp::QJPMotionActivity QJPMotionActivityInitializers::initWithQJMotionActivity(const QJMotionActivity& activity) {
    qjp::QJPMotionActivity m;
    m.set_type(activity.type);
    m.set_confidence(activity.confidence);
    return m;
}

std::optional<qjp::QJPAccessoryMeta> QJPAccessoryMetaInitializers::initWithAccessory(const PVExternalAccessory* accessory) {
    if (!accessory)
        return std::nullopt;
    qjp::QJPAccessoryMeta m;
    m.set_make(accessory->manufacturer);
    m.set_model(accessory->modelNumber);
    m.set_version(accessory->firmwareRevision);
    return m;
}
