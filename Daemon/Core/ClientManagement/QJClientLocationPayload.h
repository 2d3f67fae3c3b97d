#pragma once
// The client's location message payload: "Locations" (140-byte records back to back), "LocationCount",
// "ForceMapMatching", "IsFitnessMatch" and, with match information on, "LocationsPrivate" (192-byte
// client private records, QJClientLocationPrivate), built from the location provider's notification.
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

struct QJClientLocationPayloadOptions {
    bool forceMapMatching = false;
    double startTime = 1.79769313486231570e+308; // not started
    // Whether the client asked for altered accessory locations as they are.
    bool wantsAlteredLocations = false;
    bool matchInfoEnabled = false;
};

// Fills payload (one it filled for an earlier fix comes out as a fresh one would); the number of
// locations put in, 0 when nothing is to be sent.
int QJClientLocationBuildPayload(const QJLocationProvider_Type::NotificationData& data,
                                 const QJClientLocationPayloadOptions& options, QJNameValuePair& payload);
