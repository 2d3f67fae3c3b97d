#pragma once
// The two records a streamed fix carries beside the public location object (the phone's streamer
// writes them, the streamed provider reads them back):
//   QJStreamedLocationPrivate   what the public object lacks of QJDaemonLocationPrivate (8 doubles);
//   QJStreamedLocationInternal  the raw coordinate of QJDaemonLocation (2 doubles).
// Each field has a value and a presence flag; only present fields are written (proto2 wire format, key
// (field << 3) | 1 and 8 bytes little-endian). Plain values, any thread.
//
// Also the daemon's initializers of the platform's location message (QJPLocation) from a fix record.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/LocationMessages/QJPLocation.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class QJMotionActivity;

namespace QJStreamingDetail {
// The common part of both records: N doubles with presence flags, in field-number order.
template <size_t N> class DoubleFields {
public:
    bool has(size_t index) const { return fHas[index]; }
    double get(size_t index) const { return fValue[index]; }
    void set(size_t index, double value) {
        fValue[index] = value;
        fHas[index] = true;
    }
    void setHas(size_t index, bool has) { fHas[index] = has; }

    // Each present field of other overwrites this one's.
    void mergeFrom(const DoubleFields& other) {
        for (size_t i = 0; i < N; ++i)
            if (other.fHas[i])
                set(i, other.fValue[i]);
    }
    // Same presence everywhere and equal values where present.
    bool operator==(const DoubleFields& other) const {
        for (size_t i = 0; i < N; ++i) {
            if (fHas[i] != other.fHas[i] || (fHas[i] && !(fValue[i] == other.fValue[i])))
                return false;
        }
        return true;
    }
    // XOR of the hashes of the present fields.
    uint32_t hash() const;
    bool anyPresent() const {
        for (bool h : fHas)
            if (h)
                return true;
        return false;
    }

protected:
    std::array<double, N> fValue{};
    std::array<bool, N> fHas{};
};

// The hash of one double field.
uint32_t hashDouble(double v);
} // namespace QJStreamingDetail

class QJStreamedLocationPrivate : public QJStreamingDetail::DoubleFields<8> {
public:
    enum Field : size_t {
        kOdometer,
        kDeltaDistance,
        kDeltaDistanceAccuracy,
        kTimestampGps,
        kSlope,
        kMaxAbsSlope,
        kGroundAltitude,
        kGroundAltitudeUncertainty,
    };
    static const char* fieldName(size_t index);

    QJStreamedLocationPrivate() = default;
    // Each field set only where the record differs from QJDaemonLocationPrivate::empty(), so defaults
    // are not sent.
    explicit QJStreamedLocationPrivate(const QJDaemonLocationPrivate& record);
    // A default private record with every present field written over it.
    QJDaemonLocationPrivate daemonLocationPrivate() const;

    // false (and the record left empty) when the bytes are malformed: a truncated key or value, an
    // over-long varint. Unknown fields, and known ones of another wire type, are skipped; an end-group
    // key outside a group ends the record, and what follows it is not read.
    bool initWithData(const uint8_t* bytes, size_t length);
    std::vector<uint8_t> data() const;
    PVDictionaryRef dictionaryRepresentation() const;
    std::string description() const;
};

class QJStreamedLocationInternal : public QJStreamingDetail::DoubleFields<2> {
public:
    enum Field : size_t { kRawCoordinateLatitude, kRawCoordinateLongitude };
    static const char* fieldName(size_t index);

    QJStreamedLocationInternal() = default;
    // The raw latitude and longitude, each only when it is not 0.
    explicit QJStreamedLocationInternal(const QJDaemonLocation& record);
    // Writes the present raw latitude and longitude over the record's.
    void mergeIntoDaemonLocation(QJDaemonLocation& record) const;

    bool initWithData(const uint8_t* bytes, size_t length);
    std::vector<uint8_t> data() const;
    PVDictionaryRef dictionaryRepresentation() const;
    std::string description() const;
};

// The daemon's initializers of the platform's location message from a fix: latitude and longitude from
// the coordinate in WGS-84, else from the raw coordinate in WGS-84, else none; accuracy, time stamp and
// provider (the fix type) always; speed and course with their accuracies when the course is not
// negative; altitude and vertical accuracy when the vertical accuracy is positive.
QJPLocation QJPLocationFromDaemonLocation(const QJDaemonLocation& location);
// The same with the three motion activities and the vehicle-connection flags.
QJPLocation QJPLocationFromDaemonLocation(const QJDaemonLocation& location, const QJMotionActivity& raw,
                                          const QJMotionActivity& motion, const QJMotionActivity& dominant,
                                          bool vehicleConnected, bool vehicleConnectionStateChanged);
