/*
 * Turns one location notification into the key-value payload sent to a client and returns how many
 * fixes it holds, 0 when there is nothing to send. It takes one of two paths: the notification's
 * whole batch, shared as it is, or a single fix copied into new data. The client's options decide
 * whether an altered fix is restored, whether a batch is recent enough and whether private match
 * data goes along.
 */
#include "Daemon/Core/ClientManagement/QJClientLocationPayload.h"

#include "Daemon/Core/ClientManagement/QJClientManagerForSessions.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVString.h"
#include "Shared/IPC/QJConnectionLog.h"

#include <cstring>

namespace {
// Made once, every fix of every client sets them; never destroyed (sessions may still send at exit).
struct PayloadKeys {
    const PVStringRef locations = PVString::create("Locations");
    const PVStringRef count = PVString::create("LocationCount");
    const PVStringRef forceMapMatching = PVString::create("ForceMapMatching");
    const PVStringRef fitnessMatch = PVString::create("IsFitnessMatch");
    const PVStringRef privates = PVString::create("LocationsPrivate");
};
const PayloadKeys& payloadKeys() {
    static const PayloadKeys* keys = new PayloadKeys();
    return *keys;
}
} // namespace

int QJClientLocationBuildPayload(const QJLocationProvider_Type::NotificationData& data,
                                 const QJClientLocationPayloadOptions& options, QJNameValuePair& payload) {
    const QJDaemonLocation& current = data.location;
    const QJDaemonLocationPrivate& privateLocation = data.locationPrivate;
    // True only for an altered fix whose client did not ask for altered ones. It also rules out
    // the batch, since the restoring is done on a copy of the single fix.
    const bool restore =
        !options.wantsAlteredLocations && QJClientManagerForSessions::isAlteredAccessoryLocation(current);
    const QJClientLocationCoordinate c = current.coordinate;
    const QJClientLocationCoordinate u = privateLocation.specialCoordinate;
    // Coordinates are the user's whereabouts: private in every log line. Every fix of every client comes
    // this way: a debug line.
    PVLOG_DEBUG(
        QJConnectionLogHandle(),
        "ALTERED: toNvp: %{private}.8f, %{private}.8f, %{private}.2f, %d, %d, %{private}lf, %{private}lf, "
        "%d, %{private}.8f, %{private}.8f, %{private}.2f",
        c.latitude, c.longitude, double(current.horizontalAccuracy), int(current.type),
        int(current.referenceFrame), privateLocation.odometer, privateLocation.deltaDistance, int(restore),
        u.latitude, u.longitude, privateLocation.specialHorizontalAccuracy);

    // A batch's arrays go out as the batch's own data objects: every client of the notification shares
    // them, nothing is copied.
    PVDataRef locations, privates;
    int count = 0;
    bool fitnessMatch = privateLocation.isFitnessMatch;
    const QJBatchedLocations* batch = data.batchedLocations.get();
    // The first entry stands for the whole batch: with startTime 100 and a first entry at 98, the
    // batch is passed over and only the current fix goes out, even if later entries are newer than
    // 100.
    if (batch && batch->count() > 0 && batch->hasPrivateEntries() && !restore &&
        batch->locationAt(0).timestamp >= options.startTime) {
        count = int(batch->count());
        locations = batch->locationDataObject();
        // The flag is sent once per payload, so for a batch the first entry's value is used.
        fitnessMatch = batch->privateAt(0).isFitnessMatch;
        if (options.matchInfoEnabled)
            privates = batch->privateDataObject();
    } else {
        QJDaemonLocation copy = current;
        // Works on the copy because the notification is const and other clients may read it. If
        // restoring fails, nothing is sent and the payload is left untouched.
        if (restore && !QJClientManagerForSessions::unalterAccessoryLocation(copy, privateLocation))
            return 0;
        count = 1;
        std::vector<uint8_t> bytes(sizeof(QJDaemonLocation));
        std::memcpy(bytes.data(), &copy, sizeof copy);
        locations = PVData::create(std::move(bytes));
        if (options.matchInfoEnabled) {
            // Private data goes out in its client form, not the daemon's own struct, so the bytes
            // are those of the converted value.
            const QJClientLocationPrivate p = privateLocation.toClient();
            std::vector<uint8_t> privateBytes(sizeof p);
            std::memcpy(privateBytes.data(), &p, sizeof p);
            privates = PVData::create(std::move(privateBytes));
        }
    }
    const PayloadKeys& keys = payloadKeys();
    // The chain stops at the first key that fails, so later keys may be unset or keep earlier
    // values. The result is then 0, and the payload must not be sent.
    const bool stored = payload.set(keys.locations, PVTypeRef(locations)) && payload.set(keys.count, count) &&
                        payload.set(keys.forceMapMatching, options.forceMapMatching) &&
                        payload.set(keys.fitnessMatch, fitnessMatch);
    int result = count;
    if (!stored) {
        PVLOG_ERROR(QJConnectionLogHandle(), "Failed to convert location to nvp");
        result = 0;
    }
    // Private data is optional: failing to store it is logged, but the fixes still count in the
    // result.
    if (!privates)
        payload.clear(keys.privates, -1); // a payload filled again may hold an earlier fix's
    else if (!payload.set(keys.privates, PVTypeRef(privates)))
        PVLOG_ERROR(QJConnectionLogHandle(), "Failed to convert location private to nvp");
    return result;
}
