/*
 * Converts between the daemon's fix records and two small messages that travel beside a streamed
 * location, and builds the platform's location message from a fix. When sending, a constructor
 * picks the fields worth sending and data() serializes them. When receiving, initWithData parses
 * the bytes, and daemonLocationPrivate or mergeIntoDaemonLocation writes the present fields over a
 * daemon record. An absent field leaves the target's value alone. The name tables, the value
 * arrays and the Field enums must keep one order, because the loops match them by position alone.
 */
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"

#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.pb.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/PB/PBReader.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cmath>
#include <limits>

namespace QJStreamingDetail {

// Splits the magnitude into its nearest whole number and the signed rest, and scales the rest to
// 32 bits. For 1.25 the whole is 1 and the rest 0.25 gives 1073741823, so the hash is 2654435761 +
// 1073741823 = 3728177584. The sign is dropped, so -1.25 hashes the same, and 0.0 and -0.0, which
// compare equal, both give 0.
uint32_t hashDouble(double v) {
    const double a = std::fabs(v);
    const double r = std::nearbyint(a);
    // The remainder is below 4294967295, so the cast to uint32_t stays in range however large the
    // value is. An infinite or NaN input makes it NaN, which fails the test below and counts as 0.
    const double whole = std::fmod(r, 4294967295.0);
    const double fraction = (a - r) * 4294967295.0;
    // A negative fraction converts to 0, as the unsigned conversion of the original did.
    const uint32_t wholeBits = whole > 0 ? static_cast<uint32_t>(whole) : 0u;
    // Values just below a whole number share its hash: 1.75 rounds to 2 with a rest of -0.25, so
    // it hashes like 2.0. Equality must therefore still be checked after a hash match.
    const uint32_t fractionBits = fraction > 0 ? static_cast<uint32_t>(fraction) : 0u;
    return static_cast<uint32_t>(2654435761u * wholeBits + fractionBits);
}

// Absent fields are skipped, so records that compare equal hash equal, whatever stale value sits
// behind a cleared flag. An empty record gives 0, and two present fields with the same value
// cancel out under XOR.
template <size_t N> uint32_t DoubleFields<N>::hash() const {
    uint32_t h = 0;
    for (size_t i = 0; i < N; ++i)
        if (fHas[i])
            h ^= hashDouble(fValue[i]);
    return h;
}
// hash() is defined in this source file, so each N in use has to be instantiated here; another
// size would compile elsewhere but fail to link.
template class DoubleFields<8>;
template class DoubleFields<2>;

namespace {
// count must be the record's own number of fields, since has() and get() index their arrays
// without a range check.
template <class Record> PVDictionaryRef dictionaryOf(const Record& record, size_t count) {
    PVDictionary::Map entries;
    for (size_t i = 0; i < count; ++i)
        if (record.has(i))
            entries.emplace(Record::fieldName(i), PVNumber::createDouble(record.get(i)));
    return PVDictionary::create(std::move(entries));
}

// A record with only a slope of 0.5 reads <QJStreamedLocationPrivate> { slope = 0.5 }, and an
// empty one ends in { }. A value that is not a number prints as 0.
std::string describe(const char* className, const PVDictionaryRef& dictionary) {
    std::string out = std::string("<") + className + "> {";
    bool first = true;
    for (const auto& [key, value] : *dictionary) {
        double d = 0;
        if (auto number = PVCast<PVNumber>(value))
            number->getDouble(d);
        char text[64];
        // 17 significant digits are enough to read the same double back, and the longest such text
        // fits the buffer.
        snprintf(text, sizeof(text), "%.17g", d);
        out += (first ? " " : ", ") + key + " = " + text;
        first = false;
    }
    return out + " }";
}

// Where the record ends: at the first end-group key outside a group, which closes a message the way
// the end of the bytes does (the peer's reader stops there too), else at the end. A scan that cannot
// get past a value leaves the verdict on those bytes to the message parser.
size_t recordLength(const uint8_t* bytes, size_t length) {
    PB::Reader reader(bytes, length);
    while (reader.hasMoreData()) {
        // Taken before the key is read, so that a closing end-group key is itself left out of the
        // record. For a key 0x09, its 8 value bytes and then 0x0C (wire type 4), the result is 9.
        const size_t keyStart = reader.position();
        const uint64_t key = reader.readVarint();
        if (reader.hasError())
            break;
        if ((key & 7) == 4)
            return keyStart;
        if (!reader.skip(static_cast<uint32_t>(key >> 3), static_cast<uint32_t>(key & 7), 0))
            break;
    }
    return length;
}

// The message parser accepts what the wire format allows; ours must not hand on a record from bytes it
// could not read to the end.
template <class Message> bool parse(Message& message, const uint8_t* bytes, size_t length) {
    // ParseFromArray takes an int length, so a larger size has to be refused before the cast.
    if (length > static_cast<size_t>(std::numeric_limits<int>::max()))
        return false;
    length = recordLength(bytes, length);
    // No bytes, or an end-group key right at the start, make a valid message without fields. The
    // caller passes a fresh message, so it is already in that state.
    if (length == 0)
        return true;
    return message.ParseFromArray(bytes, static_cast<int>(length));
}

template <class Message> std::vector<uint8_t> serialize(const Message& message) {
    // ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so it has
    // to run first and the message must not change in between.
    std::vector<uint8_t> out(message.ByteSizeLong());
    if (!out.empty())
        message.SerializeWithCachedSizesToArray(out.data());
    return out;
}
} // namespace
} // namespace QJStreamingDetail

using namespace QJStreamingDetail;

// --- QJStreamedLocationPrivate

const char* QJStreamedLocationPrivate::fieldName(size_t index) {
    // Same order as the Field enum; these names become the keys of the dictionary and the
    // description.
    static const char* const kNames[] = {
        "odometer", "deltaDistance", "deltaDistanceAccuracy", "timestampGps",
        "slope",    "maxAbsSlope",   "groundAltitude",        "groundAltitudeUncertainty"};
    return index < 8 ? kNames[index] : "";
}

// Leaving out defaults loses nothing as long as both ends agree on empty(), because
// daemonLocationPrivate starts from that same record. A value that differs from its default is
// sent even when it is 0.
QJStreamedLocationPrivate::QJStreamedLocationPrivate(const QJDaemonLocationPrivate& r) {
    const QJDaemonLocationPrivate& d = QJDaemonLocationPrivate::empty();
    const double values[] = {
        r.odometer, r.deltaDistance, r.deltaDistanceAccuracy, r.timestampGps,
        r.slope,    r.maxAbsSlope,   r.groundAltitude,        r.groundAltitudeUncertainty};
    const double defaults[] = {
        d.odometer, d.deltaDistance, d.deltaDistanceAccuracy, d.timestampGps,
        d.slope,    d.maxAbsSlope,   d.groundAltitude,        d.groundAltitudeUncertainty};
    for (size_t i = 0; i < 8; ++i)
        if (values[i] != defaults[i])
            set(i, values[i]);
}

// Members of the private record beyond these eight keep their values from empty(), as they are not
// part of the message.
QJDaemonLocationPrivate QJStreamedLocationPrivate::daemonLocationPrivate() const {
    QJDaemonLocationPrivate r = QJDaemonLocationPrivate::empty();
    double* targets[] = {
        &r.odometer, &r.deltaDistance, &r.deltaDistanceAccuracy, &r.timestampGps,
        &r.slope,    &r.maxAbsSlope,   &r.groundAltitude,        &r.groundAltitudeUncertainty};
    for (size_t i = 0; i < 8; ++i)
        if (has(i))
            *targets[i] = get(i);
    return r;
}

// The record is reset before parsing, so fields of an earlier decode cannot survive a failure or
// mix with the new ones. Only fields present in the message are set, which keeps a transmitted 0
// distinct from a missing field.
bool QJStreamedLocationPrivate::initWithData(const uint8_t* bytes, size_t length) {
    *this = QJStreamedLocationPrivate();
    qjstreaming::StreamedLocationPrivate m;
    if (!parse(m, bytes, length))
        return false;
    if (m.has_odometer())
        set(kOdometer, m.odometer());
    if (m.has_deltadistance())
        set(kDeltaDistance, m.deltadistance());
    if (m.has_deltadistanceaccuracy())
        set(kDeltaDistanceAccuracy, m.deltadistanceaccuracy());
    if (m.has_timestampgps())
        set(kTimestampGps, m.timestampgps());
    if (m.has_slope())
        set(kSlope, m.slope());
    if (m.has_maxabsslope())
        set(kMaxAbsSlope, m.maxabsslope());
    if (m.has_groundaltitude())
        set(kGroundAltitude, m.groundaltitude());
    if (m.has_groundaltitudeuncertainty())
        set(kGroundAltitudeUncertainty, m.groundaltitudeuncertainty());
    return true;
}

// A record without present fields gives an empty vector, which initWithData accepts again as an
// empty record.
std::vector<uint8_t> QJStreamedLocationPrivate::data() const {
    qjstreaming::StreamedLocationPrivate m;
    if (has(kOdometer))
        m.set_odometer(get(kOdometer));
    if (has(kDeltaDistance))
        m.set_deltadistance(get(kDeltaDistance));
    if (has(kDeltaDistanceAccuracy))
        m.set_deltadistanceaccuracy(get(kDeltaDistanceAccuracy));
    if (has(kTimestampGps))
        m.set_timestampgps(get(kTimestampGps));
    if (has(kSlope))
        m.set_slope(get(kSlope));
    if (has(kMaxAbsSlope))
        m.set_maxabsslope(get(kMaxAbsSlope));
    if (has(kGroundAltitude))
        m.set_groundaltitude(get(kGroundAltitude));
    if (has(kGroundAltitudeUncertainty))
        m.set_groundaltitudeuncertainty(get(kGroundAltitudeUncertainty));
    return serialize(m);
}

PVDictionaryRef QJStreamedLocationPrivate::dictionaryRepresentation() const {
    return dictionaryOf(*this, 8);
}

std::string QJStreamedLocationPrivate::description() const {
    return describe("QJStreamedLocationPrivate", dictionaryRepresentation());
}

// --- QJStreamedLocationInternal

const char* QJStreamedLocationInternal::fieldName(size_t index) {
    static const char* const kNames[] = {"rawCoordinateLatitude", "rawCoordinateLongitude"};
    return index < 2 ? kNames[index] : "";
}

// A raw coordinate of 0 counts as absent, so the receiving record keeps the value it already has
// for that axis.
QJStreamedLocationInternal::QJStreamedLocationInternal(const QJDaemonLocation& record) {
    const QJClientLocationCoordinate raw = record.rawCoordinate;
    if (raw.latitude != 0)
        set(kRawCoordinateLatitude, raw.latitude);
    if (raw.longitude != 0)
        set(kRawCoordinateLongitude, raw.longitude);
}

void QJStreamedLocationInternal::mergeIntoDaemonLocation(QJDaemonLocation& record) const {
    // The fix record is packed, so the coordinate is copied out, changed and written back as a
    // whole. Each axis is replaced on its own: with only a latitude present, the longitude stays.
    QJClientLocationCoordinate raw = record.rawCoordinate;
    if (has(kRawCoordinateLatitude))
        raw.latitude = get(kRawCoordinateLatitude);
    if (has(kRawCoordinateLongitude))
        raw.longitude = get(kRawCoordinateLongitude);
    record.rawCoordinate = raw;
}

bool QJStreamedLocationInternal::initWithData(const uint8_t* bytes, size_t length) {
    *this = QJStreamedLocationInternal();
    qjstreaming::StreamedLocationInternal m;
    if (!parse(m, bytes, length))
        return false;
    if (m.has_rawcoordinatelatitude())
        set(kRawCoordinateLatitude, m.rawcoordinatelatitude());
    if (m.has_rawcoordinatelongitude())
        set(kRawCoordinateLongitude, m.rawcoordinatelongitude());
    return true;
}

std::vector<uint8_t> QJStreamedLocationInternal::data() const {
    qjstreaming::StreamedLocationInternal m;
    if (has(kRawCoordinateLatitude))
        m.set_rawcoordinatelatitude(get(kRawCoordinateLatitude));
    if (has(kRawCoordinateLongitude))
        m.set_rawcoordinatelongitude(get(kRawCoordinateLongitude));
    return serialize(m);
}

PVDictionaryRef QJStreamedLocationInternal::dictionaryRepresentation() const {
    return dictionaryOf(*this, 2);
}

std::string QJStreamedLocationInternal::description() const {
    return describe("QJStreamedLocationInternal", dictionaryRepresentation());
}

// --- QJPLocation

QJPLocation QJPLocationFromDaemonLocation(const QJDaemonLocation& l) {
    QJPLocation p;
    // The raw coordinate is only a fallback. If neither frame is WGS-84, latitude and longitude
    // stay as the message's constructor left them, while the fields below are still filled.
    if (l.referenceFrame == kQJLocationReferenceFrameWGS84) {
        const QJClientLocationCoordinate c = l.coordinate;
        p.latitude = c.latitude;
        p.longitude = c.longitude;
    } else if (l.rawReferenceFrame == kQJLocationReferenceFrameWGS84) {
        const QJClientLocationCoordinate c = l.rawCoordinate;
        p.latitude = c.latitude;
        p.longitude = c.longitude;
    }
    p.horizontalAccuracy = static_cast<float>(l.horizontalAccuracy);
    const double timestamp = l.timestamp; // the record is packed: no reference to its fields
    p.timestamp = timestamp;
    p.provider = l.type;
    // The course decides for the speed too: a fix with speed 3 and course -1 passes on neither.
    if (l.course >= 0) {
        p.speed = static_cast<float>(l.speed);
        p.speedAccuracy = static_cast<float>(l.speedAccuracy);
        p.course = static_cast<float>(l.course);
        p.courseAccuracy = static_cast<float>(l.courseAccuracy);
    }
    if (l.verticalAccuracy > 0) {
        p.altitude = static_cast<float>(l.altitude);
        p.verticalAccuracy = static_cast<float>(l.verticalAccuracy);
    }
    return p;
}

namespace {
QJPMotionActivity motionMessage(const QJMotionActivity& a) {
    QJPMotionActivity m;
    m.type = a.type;
    m.confidence = a.confidence;
    m.startTime = a.startTime;
    // The mounted state is reduced to a flag: each state other than kMounted becomes false.
    m.mounted = a.mountedState == QJMotionActivity::kMounted;
    return m;
}
} // namespace

QJPLocation QJPLocationFromDaemonLocation(const QJDaemonLocation& location, const QJMotionActivity& raw,
                                          const QJMotionActivity& motion, const QJMotionActivity& dominant,
                                          bool vehicleConnected, bool vehicleConnectionStateChanged) {
    // The position rules are kept in the shorter overload, so a change there applies to both
    // forms.
    QJPLocation p = QJPLocationFromDaemonLocation(location);
    p.rawMotionActivity = motionMessage(raw);
    p.motionActivity = motionMessage(motion);
    p.dominantMotionActivity = motionMessage(dominant);
    p.motionVehicleConnected = vehicleConnected;
    p.motionVehicleConnectedStateChanged = vehicleConnectionStateChanged;
    return p;
}
