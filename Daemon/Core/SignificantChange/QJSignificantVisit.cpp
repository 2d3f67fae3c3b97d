#include "Daemon/Core/SignificantChange/QJSignificantVisit.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cstdio>

PVDictionaryRef QJSignificantVisit::encodeWithCoder() const {
    return PVDictionary::create({
        {kQJSignificantVisitCoordinateLatitudeKey, PVNumber::createDouble(latitude)},
        {kQJSignificantVisitCoordinateLongitudeKey, PVNumber::createDouble(longitude)},
        {kQJSignificantVisitHorizontalAccuracyKey, PVNumber::createDouble(horizontalAccuracy)},
        {kQJSignificantVisitArrivalDateKey, PVDate::create(arrivalDate)},
        {kQJSignificantVisitDepartureDateKey, PVDate::create(departureDate)},
        {kQJSignificantVisitDetectionDateKey, PVDate::create(detectionDate)},
    });
}

PVDataRef QJSignificantVisit::archivedData() const {
    return PVKeyedArchiveCreateDataWithTopLevelFields(encodeWithCoder());
}

std::string QJSignificantVisit::description() const {
    char text[160];
    snprintf(text, sizeof text, "<visit arrival %.0f departure %.0f acc %.1f>", arrivalDate, departureDate,
             horizontalAccuracy);
    return text;
}
