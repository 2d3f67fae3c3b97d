/*
 * Turns a visit into a dictionary of dates and numbers, wraps that dictionary in a keyed archive,
 * and reads such a dictionary back. Writing replaces unknown dates with far but ordinary ones, and
 * reading turns a far arrival or departure back into the unknown value. Reading is all or nothing:
 * one malformed field rejects the whole visit, while an absent optional field gets a default.
 */
#include "Daemon/Core/SignificantChange/QJSignificantVisit.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include "Platform/Time/PVTime.h"

#include <cmath>
#include <cstdio>

PVDictionaryRef QJSignificantVisit::encodeWithCoder() const {
    return PVDictionary::create({
        {kQJSignificantVisitCoordinateLatitudeKey, PVNumber::createDouble(latitude)},
        {kQJSignificantVisitCoordinateLongitudeKey, PVNumber::createDouble(longitude)},
        {kQJSignificantVisitHorizontalAccuracyKey, PVNumber::createDouble(horizontalAccuracy)},
        {kQJSignificantVisitArrivalDateKey,
         PVDate::create(arrivalDate == kQJSignificantVisitDateUnknown ? kQJSignificantVisitDistantPast
                                                                      : arrivalDate)},
        {kQJSignificantVisitDepartureDateKey,
         PVDate::create(departureDate == kQJSignificantVisitDateUnknown ? kQJSignificantVisitDistantFuture
                                                                        : departureDate)},
        {kQJSignificantVisitDetectionDateKey,
         PVDate::create(detectionDate == kQJSignificantVisitDateUnknown ? kQJSignificantVisitDistantFuture
                                                                        : detectionDate)},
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

namespace {

// A number or a date under key, finite; nullopt (and ok false) for any other value.
std::optional<double> readTime(const PVDictionary& d, const char* key, bool& ok) {
    // A missing key returns early and leaves ok alone, so the caller can tell an absent field from
    // a bad one.
    PVTypeRef value = d.valueForKey(key);
    if (!value)
        return std::nullopt;
    double out = 0;
    if (auto date = PVCast<PVDate>(value))
        out = date->absoluteTime();
    else if (auto number = PVCast<PVNumber>(value); !number || !number->getDouble(out))
        ok = false;
    if (!std::isfinite(out))
        ok = false;
    // ok is shared by all reads of one dictionary. Once a field has failed, the later reads return
    // nullopt too, even for good values.
    return ok ? std::optional<double>(out) : std::nullopt;
}

} // namespace

std::optional<QJSignificantVisit> QJSignificantVisit::fromDictionary(const PVTypeRef& value) {
    auto d = PVCast<PVDictionary>(value);
    if (!d)
        return std::nullopt;
    bool ok = true;
    auto latitude = readTime(*d, kQJSignificantVisitCoordinateLatitudeKey, ok);
    auto longitude = readTime(*d, kQJSignificantVisitCoordinateLongitudeKey, ok);
    auto accuracy = readTime(*d, kQJSignificantVisitHorizontalAccuracyKey, ok);
    auto arrival = readTime(*d, kQJSignificantVisitArrivalDateKey, ok);
    auto departure = readTime(*d, kQJSignificantVisitDepartureDateKey, ok);
    auto detection = readTime(*d, kQJSignificantVisitDetectionDateKey, ok);
    // The limits themselves are accepted: latitude 90 passes and 90.5 does not. NaN cannot slip
    // past these comparisons, because readTime has already refused values that are not finite.
    if (!ok || !latitude || !longitude || std::fabs(*latitude) > 90 || std::fabs(*longitude) > 180)
        return std::nullopt;
    QJSignificantVisit visit;
    visit.latitude = *latitude;
    visit.longitude = *longitude;
    visit.horizontalAccuracy = accuracy.value_or(-1);
    // The archive's distant past and future read back as unknown ends.
    visit.arrivalDate =
        arrival && *arrival > kQJSignificantVisitDistantPast ? *arrival : kQJSignificantVisitDateUnknown;
    // The strict comparison makes 63113904000 itself, and anything later, an unknown departure. A
    // departure of 5000 is kept as it is.
    visit.departureDate = departure && *departure < kQJSignificantVisitDistantFuture
                              ? *departure
                              : kQJSignificantVisitDateUnknown;
    visit.detectionDate = detection.value_or(PVAbsoluteTimeGetCurrent());
    return visit;
}
