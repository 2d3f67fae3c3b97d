#pragma once
// The smoother service's messages. A client sends "smoothLocations:useType:" (no reply; the result comes
// back as "didSmoothLocations:ofType:") or the request "smoothLocations:handler:" (answered once). The
// payload is a dictionary: "locations", an array of location objects (class "QJLocation", field
// "clientLocation": the 140-byte client record), and for the first form "type", a number. Replies to the
// request carry "locations" and, on failure, "errorDomain" "QJSmootherErrorDomain" and "errorCode".
//
// Decoding is of outside input: anything but the shapes above is refused, and a track is bounded so that
// smoothing it cannot hold the service's silo for long.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVType.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/NavMath/EGGnssSample.h"

#include <cstddef>
#include <vector>

constexpr const char* kQJSmootherServiceName = "com.veltrix.vantaged.smoother";
constexpr const char* kQJSmootherMessageSmoothWithType = "smoothLocations:useType:";
constexpr const char* kQJSmootherMessageSmoothWithHandler = "smoothLocations:handler:";
constexpr const char* kQJSmootherMessageDidSmooth = "didSmoothLocations:ofType:";
constexpr const char* kQJSmootherLocationsKey = "locations";
constexpr const char* kQJSmootherTypeKey = "type";
constexpr const char* kQJSmootherErrorDomainKey = "errorDomain";
constexpr const char* kQJSmootherErrorCodeKey = "errorCode";
constexpr const char* kQJSmootherErrorDomain = "QJSmootherErrorDomain";
constexpr const char* kQJSmootherLocationClass = "QJLocation";
// About an hour of one fix a second: smoothing it takes well under a second.
constexpr std::size_t kQJSmootherMaximumLocations = 4000;

enum QJSmootherType : int {
    kQJSmootherTypeNone = 0,
    kQJSmootherTypeWindowed = 1,
};

enum class QJSmootherDecodeResult {
    kOk,
    kMalformed, // not the shapes above
    kTooLong,   // more than kQJSmootherMaximumLocations locations
};

struct QJSmootherRequest {
    PVArrayRef received; // the locations array as it came, for the replies that return it unchanged
    std::vector<QJClientLocation> locations;
    long type = 0; // as sent (0 when absent or not a number)
};

// The classes a request may hold.
const PVKeyedArchiveClassSet& QJSmootherRequestClasses();
QJSmootherDecodeResult QJSmootherDecodeRequest(const PVTypeRef& payload, QJSmootherRequest& out);

PVTypeRef QJSmootherLocationObject(const QJClientLocation& location);
PVArrayRef QJSmootherLocationArray(const std::vector<QJClientLocation>& locations);
// The smoother's input point for a client location.
egret::stGPSsa QJSmootherInputPoint(const QJClientLocation& location);
