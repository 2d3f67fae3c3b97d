#pragma once
// A visit as the visit manager reports it: where the device stayed and from when to when. The visit
// encodes itself into a keyed archive whose top level holds its fields (encodeWithCoder), which is what
// the client library decodes.
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"

#include <optional>
#include <string>

// An end of a visit that is not known (the departure of a visit still going on).
constexpr double kQJSignificantVisitDateUnknown = 1.79769313486231570e+308;
// How an unknown end is archived: the distant past for an arrival, the distant future for a departure
// (dates any reader can represent).
constexpr double kQJSignificantVisitDistantPast = -63113904000.0;
constexpr double kQJSignificantVisitDistantFuture = 63113904000.0;

struct QJSignificantVisit {
    double latitude = 0;
    double longitude = 0;
    double horizontalAccuracy = -1;
    double arrivalDate = kQJSignificantVisitDateUnknown;   // seconds since the reference date
    double departureDate = kQJSignificantVisitDateUnknown; // seconds since the reference date
    double detectionDate = kQJSignificantVisitDateUnknown; // seconds since the reference date

    bool hasArrivalDate() const { return arrivalDate != kQJSignificantVisitDateUnknown; }
    bool hasDepartureDate() const { return departureDate != kQJSignificantVisitDateUnknown; }

    // The visit's own fields as an archiver receives them (dates as dates, coordinates as numbers).
    PVDictionaryRef encodeWithCoder() const;
    // A keyed archive holding the visit's fields at its top level; null when it cannot be written.
    PVDataRef archivedData() const;
    // The visit for a log line: coordinates are private.
    std::string description() const;

    // A visit read from a dictionary with the archive's field names (the simulation's payload): the
    // coordinate is required and in range; the accuracy and dates are numbers or dates when present, and
    // finite; a missing end is unknown and a missing detection date is now. Nothing for anything else.
    static std::optional<QJSignificantVisit> fromDictionary(const PVTypeRef& value);
};

// The field names of the archive.
constexpr const char* kQJSignificantVisitCoordinateLatitudeKey = "coordinateLatitude";
constexpr const char* kQJSignificantVisitCoordinateLongitudeKey = "coordinateLongitude";
constexpr const char* kQJSignificantVisitHorizontalAccuracyKey = "horizontalAccuracy";
constexpr const char* kQJSignificantVisitArrivalDateKey = "arrivalDate";
constexpr const char* kQJSignificantVisitDepartureDateKey = "departureDate";
constexpr const char* kQJSignificantVisitDetectionDateKey = "detectionDate";
