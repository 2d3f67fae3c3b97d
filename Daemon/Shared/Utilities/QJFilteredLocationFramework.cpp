#include "Daemon/Shared/Utilities/QJFilteredLocationFramework.h"

#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"

#include <mutex>
#include <optional>
#include <vector>

namespace {

using namespace QJLocationProvider_Type;

class FilteredClient : public PVLocationFramework::Client,
                       public std::enable_shared_from_this<FilteredClient> {
public:
    FilteredClient(const QJFilteredLocationFramework::ClientFactory& factory,
                   PVLocationFramework::EventCallback callback)
        : fCallback(std::move(callback)) {
        fNotifier = factory(&FilteredClient::onNotification, this);
    }
    ~FilteredClient() override { invalidate(); }

    void setAllowsMapCorrection(bool) override {}
    void startLocationUpdates(int desiredAccuracy, double distanceFilter) override {
        Notification kind{};
        bool active = false;
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fNotifier || !QJFilteredLocationFramework::kindForAccuracy(desiredAccuracy, kind, active))
            return;
        if (fKind && *fKind != kind)
            fNotifier->unregisterForNotification(*fKind);
        RegInfo info;
        info.desiredAccuracy = desiredAccuracy < 0 ? -1 : double(desiredAccuracy);
        info.distanceFilter = distanceFilter;
        info.activeBatch = active;
        if (fKind == kind) {
            fNotifier->updateRegistrationInfo(kind, info);
        } else {
            fNotifier->registerWithInfo(kind, info);
            if (kind != kNotificationWifiLocationBatched)
                fNotifier->registerForNotification(kNotificationLocationUnavailable);
        }
        fKind = kind;
    }
    void stopLocationUpdates() override {
        std::lock_guard<std::mutex> lock(fMutex);
        if (fNotifier && fKind) {
            fNotifier->unregisterForNotification(*fKind);
            if (*fKind != kNotificationWifiLocationBatched)
                fNotifier->unregisterForNotification(kNotificationLocationUnavailable);
        }
        fKind.reset();
    }
    void invalidate() override {
        std::lock_guard<std::mutex> lock(fMutex);
        fNotifier.reset();
        fKind.reset();
    }
    bool retrieveAuthorizationStatus(const std::optional<std::string>&, const std::optional<std::string>&,
                                     int&) override {
        return false;
    }
    bool retrieveLocation(std::vector<uint8_t>& record) override {
        std::lock_guard<std::mutex> lock(fMutex);
        if (!fLast)
            return false;
        record.resize(kQJDaemonLocationByteSize);
        QJDaemonLocationToBytes(*fLast, record.data());
        return true;
    }
    void markAsHavingReceivedLocation() override {}

private:
    static void onNotification(int, const Notification& n, const NotificationData& data, void* context) {
        static_cast<FilteredClient*>(context)->deliver(n, data);
    }
    void deliver(Notification n, const NotificationData& data) {
        PVLocationFramework::ClientRef self = shared_from_this();
        if (n <= kNotificationLocationLeech) {
            {
                std::lock_guard<std::mutex> lock(fMutex);
                fLast = data.location;
            }
            uint8_t bytes[kQJDaemonLocationByteSize];
            QJDaemonLocationToBytes(data.location, bytes);
            fCallback(self, PVLocationFramework::kEventLocation,
                      PVDictionary::create(
                          {{PVLocationFramework::kLocationKey, PVData::create(bytes, sizeof bytes)}}));
        } else if (n == kNotificationWifiLocationBatched && data.batchedLocations) {
            const QJBatchedLocations& batch = *data.batchedLocations;
            fCallback(self, PVLocationFramework::kEventLocation,
                      PVDictionary::create({{PVLocationFramework::kLocationsKey,
                                             PVData::create(batch.davezadaZata(), batch.locationBytes())},
                                            {PVLocationFramework::kLocationCountKey,
                                             PVNumber::createLong(long(batch.count()))}}));
        } else if (n == kNotificationLocationUnavailable) {
            fCallback(self, PVLocationFramework::kEventLocationUnavailable, PVDictionary::create({}));
        }
    }

    std::mutex fMutex;
    PVLocationFramework::EventCallback fCallback;
    std::unique_ptr<QJFilteredLocationFramework::NotifierClient> fNotifier;
    std::optional<Notification> fKind;
    std::optional<QJDaemonLocation> fLast;
};

} // namespace

QJFilteredLocationFramework::QJFilteredLocationFramework(std::shared_ptr<QJIntersiloUniverse> universe)
    : fFactory([universe](NotifierClient::Callback callback, void* context) {
          return NotifierClient::create("QJFilteredLocationController", universe, callback, context);
      }) {}

QJFilteredLocationFramework::QJFilteredLocationFramework(ClientFactory factory)
    : fFactory(std::move(factory)) {}

PVLocationFramework::ClientRef
QJFilteredLocationFramework::createClient(const std::optional<std::string>&,
                                          const std::optional<std::string>&,
                                          PVLocationFramework::EventCallback callback) {
    return std::make_shared<FilteredClient>(fFactory, std::move(callback));
}

bool QJFilteredLocationFramework::kindForAccuracy(int desiredAccuracy, Notification& kind, bool& active) {
    active = false;
    switch (desiredAccuracy) {
    case -1:
        kind = kNotificationLocation;
        return true;
    case 100:
        kind = kNotificationLocationFine;
        return true;
    case 3000:
        kind = kNotificationLocationCoarse;
        return true;
    case 2147483646:
        kind = kNotificationLocationBystander;
        return true;
    case 2147483647:
        kind = kNotificationLocationLeech;
        return true;
    case 2147483644:
        active = true;
        kind = kNotificationWifiLocationBatched;
        return true;
    case 2147483645:
        kind = kNotificationWifiLocationBatched;
        return true;
    default:
        return false;
    }
}
