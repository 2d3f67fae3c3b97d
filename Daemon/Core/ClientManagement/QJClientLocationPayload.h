#pragma once
// The client's location message payload: "Locations" (140-byte records back to back), "LocationCount",
// "ForceMapMatching", "IsFitnessMatch" and, with match information on, "LocationsPrivate" (192-byte
// client private records). Also the client form of the private record and the location notification's
// payload as the session reads it (a stand-in of the location provider's record until it exists).
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

// The client form of QJDaemonLocationPrivate: 192 bytes, little-endian, reserved bytes zero.
struct QJClientLocationPrivate {
    std::array<uint8_t, 192> bytes{};

    QJClientLocationPrivate() = default;
    explicit QJClientLocationPrivate(const QJDaemonLocationPrivate& record);
    bool isFitnessMatch() const { return bytes[52] != 0; }
};

// A batch of locations with one client private record each.
struct QJBatchedLocations {
    std::vector<QJDaemonLocation> locations;
    std::vector<QJClientLocationPrivate> privateLocations;
    size_t count() const { return locations.size(); }
};

struct QJLocationProvider_Type {
    struct NotificationData {
        QJDaemonLocation location;
        QJDaemonLocationPrivate privateLocation;
        std::optional<QJBatchedLocations> batch;
    };
};

// An accessory location shifted into another reference frame (type 3, frame 2).
bool QJClientLocationIsAlteredAccessoryLocation(const QJDaemonLocation& location);
// The unaltered coordinates kept in the private record (type 1, frame 1); false when there are none.
bool QJClientLocationRestoreUnaltered(QJDaemonLocation& location,
                                      const QJDaemonLocationPrivate& privateLocation);

struct QJClientLocationPayloadOptions {
    bool forceMapMatching = false;
    double startTime = 1.79769313486231570e+308; // not started
    // Whether the client asked for altered accessory locations as they are.
    bool wantsAlteredLocations = false;
    bool matchInfoEnabled = false;
};

// Fills payload; the number of locations put in, 0 when nothing is to be sent.
int QJClientLocationBuildPayload(const QJLocationProvider_Type::NotificationData& data,
                                 const QJClientLocationPayloadOptions& options, QJNameValuePair& payload);
