#pragma once
// The routine service "com.veltrix.vantaged.routine": the routine daemon's end of the routine monitor's
// location feed. Only a peer entitled "com.veltrix.vantaged.routine" (a boolean true) is accepted; a
// refused peer leaves the current connection alone. Messages, named as the calls they stand for:
// - from the routine daemon: "startUpdatingLocation", "stopUpdatingLocation",
//   "startUpdatingPredictedApplications", "stopUpdatingPredictedApplications" (no payload) and
//   "fetchPredictedApplicationsAtLocation" ({"latitude", "longitude", "horizontalAccuracy",
//   "timestamp"}; the reply of the same name carries an array of predicted applications);
// - to it: "didUpdateLocations" (an array of fix dictionaries: "latitude", "longitude",
//   "horizontalAccuracy", "altitude", "verticalAccuracy", "speed", "course", "timestamp", "type",
//   "floor") and "didUpdatePredictedApplications" (an array of predicted applications, or no payload).
// A predicted application is a dictionary: "title", "developer", "storeItemIdentifier",
// "bundleIdentifier", "icon" (data), "installationState", "location" (a query location's keys, when
// there is one), "distance", "startDate", "endDate" (when there is one) and "confidence".
// The connection's first message is handled like the others. On the monitor's silo queue.
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionTypes.h"
#include "Daemon/Shared/Context/QJRoutineMonitorTypes.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJConnectionServer;
class QJRoutineLocationFeed;

constexpr const char* kQJRoutineServiceName = "com.veltrix.vantaged.routine";
constexpr const char* kQJRoutineEntitlement = "com.veltrix.vantaged.routine";

// The location of a predicted-application query from the peer: a dictionary with finite coordinates in
// range; nothing for anything else.
std::optional<QJRoutineLocation> QJRoutineDecodeQueryLocation(const PVTypeRef& payload);
// A fix as "didUpdateLocations" carries it.
PVTypeRef QJRoutineEncodeLocation(const QJDaemonLocation& location);
// Predicted applications as both messages carry them.
PVTypeRef QJRoutineEncodePredictedApplications(const QJPredictedApplications& applications);

class QJRoutineEndpoint {
public:
    // Predicted applications at a location (the suggested-action service's answer), replied at once.
    using PredictedApplicationsQuery =
        std::function<void(const QJRoutineLocation&, std::function<void(QJPredictedApplications)>)>;

    QJRoutineEndpoint(QJRoutineLocationFeed& feed, PVDispatchQueueRef queue, PredictedApplicationsQuery query);
    ~QJRoutineEndpoint();
    QJRoutineEndpoint(const QJRoutineEndpoint&) = delete;
    QJRoutineEndpoint& operator=(const QJRoutineEndpoint&) = delete;

    bool isListening() const;

    struct State;

private:
    std::shared_ptr<State> fState;
    std::unique_ptr<QJConnectionServer> fServer;
};
