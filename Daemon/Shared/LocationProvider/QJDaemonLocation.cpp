/*
 * Holds the checks on a location fix and the conversions of fixes and their private parts to and
 * from raw bytes. A full private record is first narrowed to the compact one by toClient, which is
 * then copied to bytes; reading runs the other way, through the compact record and fromClient.
 * Decoding accepts a buffer of exactly the record's size, and for the compact record it also turns
 * flag bytes into proper bools. The functions keep no state apart from one shared default private
 * record.
 */
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cmath>
#include <cstring>

bool QJDaemonLocation::isValid() const {
    const double latitude = coordinate.latitude;
    const double longitude = coordinate.longitude;
    // The ranges are tested as true and then negated, so a NaN coordinate fails here as well;
    // testing for "outside the range" would let it through. The accuracy test below is built the
    // same way.
    if (!(longitude >= -180 && longitude <= 180 && latitude >= -90 && latitude <= 90))
        return false;
    if (!(horizontalAccuracy > 0))
        return false;
    // Both coordinates must lie within 1e-7 degrees of zero, about a centimetre, to be refused. A
    // fix on the equator at longitude 10 stays valid.
    return !(std::fabs(latitude) < 1e-7 && std::fabs(longitude) < 1e-7);
}

bool QJDaemonLocation::hasFiniteTimeAndPosition() const {
    return std::isfinite(timestamp) && std::isfinite(coordinate.latitude) &&
           std::isfinite(coordinate.longitude);
}

// The raw fields must have been filled first. In a default record they are (0, 0), course -1 and
// an unknown frame, and a fix restored from those fails isValid().
void QJDaemonLocation::restoreRawCoordinate() {
    coordinate = rawCoordinate;
    course = rawCourse;
    referenceFrame = rawReferenceFrame;
}

// Fields are compared one by one because a byte comparison would differ on doubles: 0.0 equals
// -0.0 here, and a record holding a NaN is not equal even to itself.
bool QJDaemonLocation::operator==(const QJDaemonLocation& o) const {
    return suitability == o.suitability && coordinate.latitude == o.coordinate.latitude &&
           coordinate.longitude == o.coordinate.longitude && horizontalAccuracy == o.horizontalAccuracy &&
           altitude == o.altitude && verticalAccuracy == o.verticalAccuracy && speed == o.speed &&
           speedAccuracy == o.speedAccuracy && course == o.course && courseAccuracy == o.courseAccuracy &&
           timestamp == o.timestamp && confidence == o.confidence && lifespan == o.lifespan &&
           type == o.type && rawCoordinate.latitude == o.rawCoordinate.latitude &&
           rawCoordinate.longitude == o.rawCoordinate.longitude && rawCourse == o.rawCourse &&
           floor == o.floor && integrity == o.integrity && referenceFrame == o.referenceFrame &&
           rawReferenceFrame == o.rawReferenceFrame;
}

const QJDaemonLocationPrivate& QJDaemonLocationPrivate::empty() {
    // Initialisation of a local static is thread-safe, and since the object is not destroyed,
    // references to it remain good while other statics are torn down at exit.
    static const QJDaemonLocationPrivate* const kEmpty = new QJDaemonLocationPrivate; // never destroyed
    return *kEmpty;
}

// The fields not assigned here are the padding members, which keep their zero initialisers so that
// the bytes sent out are defined. A field added to the compact record must be added both here and
// in fromClient, or it silently falls back to its default.
QJClientLocationPrivate QJDaemonLocationPrivate::toClient() const {
    QJClientLocationPrivate c;
    c.odometer = odometer;
    c.deltaDistance = deltaDistance;
    c.deltaDistanceAccuracy = deltaDistanceAccuracy;
    c.timestampGps = timestampGps;
    c.machTime = machTime;
    c.horzUncSemiMaj = horzUncSemiMaj;
    c.horzUncSemiMin = horzUncSemiMin;
    c.horzUncSemiMajAz = horzUncSemiMajAz;
    c.isFitnessMatch = isFitnessMatch;
    c.matchQuality = matchQuality;
    c.matchCoordinate = matchCoordinate;
    c.matchCourse = matchCourse;
    c.matchFormOfWay = matchFormOfWay;
    c.matchRoadClass = matchRoadClass;
    c.matchShifted = matchShifted;
    c.auxiliaryPair = auxiliaryPair;
    c.pressure = pressure;
    c.undulation = undulation;
    c.specialCoordinate = specialCoordinate;
    c.specialHorizontalAccuracy = specialHorizontalAccuracy;
    c.machContinuousTime = machContinuousTime;
    c.originDevice = originDevice;
    return c;
}

// The model number does not survive the trip: a record with undulation 12.5 and model 2 comes back
// with model 0, and one with undulation 0 comes back with model -1.
QJDaemonLocationPrivate QJDaemonLocationPrivate::fromClient(const QJClientLocationPrivate& c) {
    QJDaemonLocationPrivate p;
    p.odometer = c.odometer;
    p.deltaDistance = c.deltaDistance;
    p.deltaDistanceAccuracy = c.deltaDistanceAccuracy;
    p.timestampGps = c.timestampGps;
    p.machTime = c.machTime;
    p.horzUncSemiMaj = c.horzUncSemiMaj;
    p.horzUncSemiMin = c.horzUncSemiMin;
    p.horzUncSemiMajAz = c.horzUncSemiMajAz;
    p.isFitnessMatch = c.isFitnessMatch;
    p.matchQuality = c.matchQuality;
    p.matchCoordinate = c.matchCoordinate;
    p.matchCourse = c.matchCourse;
    p.matchFormOfWay = c.matchFormOfWay;
    p.matchRoadClass = c.matchRoadClass;
    p.matchShifted = c.matchShifted;
    p.auxiliaryPair = c.auxiliaryPair;
    p.pressure = c.pressure;
    p.undulation = c.undulation;
    // Unknown for any undulation that is there (a NaN included), invalid for none.
    p.undulationModel = std::isnan(c.undulation) || std::fabs(c.undulation) > 1e-6f ? 0 : -1;
    p.specialCoordinate = c.specialCoordinate;
    p.specialHorizontalAccuracy = c.specialHorizontalAccuracy;
    p.machContinuousTime = c.machContinuousTime;
    p.originDevice = c.originDevice;
    return p;
}

void QJDaemonLocationToBytes(const QJDaemonLocation& location, void* out) {
    std::memcpy(out, &location, sizeof location);
}

void QJClientLocationPrivateToBytes(const QJClientLocationPrivate& record, void* out) {
    std::memcpy(out, &record, sizeof record);
}

// The bytes may sit at any alignment, since memcpy reads them. Values are not examined, so a
// decoded record can still fail isValid().
bool QJDaemonLocationFromBytes(const void* bytes, size_t length, QJDaemonLocation& out) {
    if (!bytes || length != sizeof out)
        return false;
    std::memcpy(&out, bytes, sizeof out);
    return true;
}

namespace {
// A flag byte from outside may hold any value: it is read as a byte and stored as 0 or 1, so that no
// bool ever holds another representation.
bool flagAt(const void* bytes, size_t offset) {
    uint8_t byte;
    std::memcpy(&byte, static_cast<const uint8_t*>(bytes) + offset, 1);
    return byte != 0;
}
} // namespace

bool QJClientLocationPrivateFromBytes(const void* bytes, size_t length, QJClientLocationPrivate& out) {
    if (!bytes || length != sizeof out)
        return false;
    using C = QJClientLocationPrivate;
    // The flags are taken from the source bytes because reading a bool in out that was copied from
    // a byte such as 2 would be undefined behaviour.
    const bool fitness = flagAt(bytes, offsetof(C, isFitnessMatch));
    const bool shifted = flagAt(bytes, offsetof(C, matchShifted));
    // offsetof is added in two steps, for the pair and then for the flag inside it: 104 + 16 gives
    // byte 120, and the second flag is at 121.
    const bool firstFlag = flagAt(bytes, offsetof(C, auxiliaryPair) + offsetof(C::AuxiliaryPair, firstFlag));
    const bool secondFlag =
        flagAt(bytes, offsetof(C, auxiliaryPair) + offsetof(C::AuxiliaryPair, secondFlag));
    std::memcpy(&out, bytes, sizeof out);
    // These assignments have to follow the memcpy, which has just put the unnormalised bytes into
    // the same four members.
    out.isFitnessMatch = fitness;
    out.matchShifted = shifted;
    out.auxiliaryPair.firstFlag = firstFlag;
    out.auxiliaryPair.secondFlag = secondFlag;
    return true;
}
