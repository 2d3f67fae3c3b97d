#include "Daemon/Core/ClientManagement/QJClientLocationPayload.h"

#include "Platform/Core/PVData.h"
#include "Shared/IPC/QJConnectionLog.h"

#include <cstring>

namespace {

template <class T> void put(std::array<uint8_t, 192>& bytes, size_t offset, T value) {
    static_assert(sizeof(T) <= 8);
    std::memcpy(bytes.data() + offset, &value, sizeof(T)); // the host is little-endian, as the form
}

} // namespace

QJClientLocationPrivate::QJClientLocationPrivate(const QJDaemonLocationPrivate& r) {
    put(bytes, 0, r.odometer);
    put(bytes, 8, r.deltaDistance);
    put(bytes, 16, r.deltaDistanceAccuracy);
    put(bytes, 24, r.timestampGps);
    put(bytes, 32, r.machTime);
    put(bytes, 40, r.horzUncSemiMaj);
    put(bytes, 44, r.horzUncSemiMin);
    put(bytes, 48, r.horzUncSemiMajAz);
    put(bytes, 52, uint8_t(r.isFitnessMatch ? 1 : 0));
    put(bytes, 56, r.matchQuality);
    put(bytes, 64, r.matchCoordinate.latitude);
    put(bytes, 72, r.matchCoordinate.longitude);
    put(bytes, 80, r.matchCourse);
    put(bytes, 88, r.matchFormOfWay);
    put(bytes, 92, r.matchRoadClass);
    put(bytes, 96, uint8_t(r.matchShifted ? 1 : 0));
    put(bytes, 104, r.auxiliaryPair.first);
    put(bytes, 112, r.auxiliaryPair.second);
    put(bytes, 120, uint8_t(r.auxiliaryPair.firstFlag ? 1 : 0));
    put(bytes, 121, uint8_t(r.auxiliaryPair.secondFlag ? 1 : 0));
    put(bytes, 128, r.pressure.value);
    put(bytes, 136, r.pressure.std);
    put(bytes, 144, r.undulation);
    put(bytes, 152, r.specialCoordinate.latitude);
    put(bytes, 160, r.specialCoordinate.longitude);
    put(bytes, 168, r.specialHorizontalAccuracy);
    put(bytes, 176, r.machContinuousTime);
    put(bytes, 184, r.originDevice);
}

bool QJClientLocationIsAlteredAccessoryLocation(const QJDaemonLocation& location) {
    const bool altered = location.type == kQJLocationTypeAccessory &&
                         location.referenceFrame == kQJLocationReferenceFrameChinaShifted;
    if (altered) {
        const QJClientLocationCoordinate c = location.coordinate;
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "ALTERED: location: %{private}.8f, %{private}.8f, %{private}.2f, %d, %d", c.latitude,
                      c.longitude, double(location.horizontalAccuracy), int(location.type),
                      int(location.referenceFrame));
    }
    return altered;
}

bool QJClientLocationRestoreUnaltered(QJDaemonLocation& location,
                                      const QJDaemonLocationPrivate& privateLocation) {
    if (privateLocation.specialHorizontalAccuracy == -1)
        return false;
    location.coordinate = privateLocation.specialCoordinate;
    location.horizontalAccuracy = privateLocation.specialHorizontalAccuracy;
    location.type = kQJLocationTypeGPS;
    location.referenceFrame = kQJLocationReferenceFrameWGS84;
    const QJClientLocationCoordinate c = location.coordinate;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "ALTERED: restored: %{private}.8f, %{private}.8f, %{private}.2f",
                  c.latitude, c.longitude, double(location.horizontalAccuracy));
    return true;
}

int QJClientLocationBuildPayload(const QJLocationProvider_Type::NotificationData& data,
                                 const QJClientLocationPayloadOptions& options, QJNameValuePair& payload) {
    const QJDaemonLocation& current = data.location;
    const QJDaemonLocationPrivate& privateLocation = data.privateLocation;
    const bool restore =
        !options.wantsAlteredLocations && QJClientLocationIsAlteredAccessoryLocation(current);
    const QJClientLocationCoordinate c = current.coordinate;
    const QJClientLocationCoordinate u = privateLocation.specialCoordinate;
    // Coordinates are the user's whereabouts: private in every log line.
    PVLOG_DEFAULT(
        QJConnectionLogHandle(),
        "ALTERED: toNvp: %{private}.8f, %{private}.8f, %{private}.2f, %d, %d, %{private}lf, %{private}lf, "
        "%d, %{private}.8f, %{private}.8f, %{private}.2f",
        c.latitude, c.longitude, double(current.horizontalAccuracy), int(current.type),
        int(current.referenceFrame), privateLocation.odometer, privateLocation.deltaDistance, int(restore),
        u.latitude, u.longitude, privateLocation.specialHorizontalAccuracy);

    std::vector<uint8_t> locations, privates;
    int count = 0;
    bool fitnessMatch = privateLocation.isFitnessMatch;
    const auto& batch = data.batch;
    if (batch && batch->count() > 0 && batch->privateLocations.size() == batch->count() && !restore &&
        batch->locations.front().timestamp >= options.startTime) {
        count = int(batch->count());
        locations.resize(batch->count() * sizeof(QJDaemonLocation));
        std::memcpy(locations.data(), batch->locations.data(), locations.size());
        fitnessMatch = batch->privateLocations.front().isFitnessMatch();
        if (options.matchInfoEnabled)
            for (const QJClientLocationPrivate& p : batch->privateLocations)
                privates.insert(privates.end(), p.bytes.begin(), p.bytes.end());
    } else {
        QJDaemonLocation copy = current;
        if (restore && !QJClientLocationRestoreUnaltered(copy, privateLocation))
            return 0;
        count = 1;
        locations.resize(sizeof(QJDaemonLocation));
        std::memcpy(locations.data(), &copy, sizeof copy);
        if (options.matchInfoEnabled) {
            const QJClientLocationPrivate p(privateLocation);
            privates.assign(p.bytes.begin(), p.bytes.end());
        }
    }
    const bool stored = payload.set("Locations", PVTypeRef(PVData::create(locations))) &&
                        payload.set("LocationCount", count) &&
                        payload.set("ForceMapMatching", options.forceMapMatching) &&
                        payload.set("IsFitnessMatch", fitnessMatch);
    int result = count;
    if (!stored) {
        PVLOG_ERROR(QJConnectionLogHandle(), "Failed to convert location to nvp");
        result = 0;
    }
    if (!privates.empty() && !payload.set("LocationsPrivate", PVTypeRef(PVData::create(privates))))
        PVLOG_ERROR(QJConnectionLogHandle(), "Failed to convert location private to nvp");
    return result;
}
