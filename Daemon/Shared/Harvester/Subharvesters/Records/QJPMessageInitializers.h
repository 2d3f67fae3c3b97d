#pragma once
// The daemon's initializers of two messages of the location message library: the motion-activity message
// from the motion framework's activity, and the accessory metadata from a connected location accessory.
// Plain functions, any thread.
#include "Platform/LocationMessages/QJPLocationMessages.pb.h"

#include <optional>

struct QJMotionActivity;
struct PVExternalAccessory;

namespace QJPMotionActivityInitializers {
// type and confidence as they are; nothing else is set.
qjp::QJPMotionActivity initWithQJMotionActivity(const QJMotionActivity& activity);
} // namespace QJPMotionActivityInitializers

namespace QJPAccessoryMetaInitializers {
// None without an accessory; else make, model and version from the manufacturer, the model number and
// the firmware revision.
std::optional<qjp::QJPAccessoryMeta> initWithAccessory(const PVExternalAccessory* accessory);
} // namespace QJPAccessoryMetaInitializers
