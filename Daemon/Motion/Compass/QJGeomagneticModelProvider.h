#pragma once
// The geomagnetic model provider: watches the fixes the location controller computes for others (as the
// "CompassCalibration" service's bystander), computes the Earth's field there with the World Magnetic
// Model and publishes it as notification 0, kept for later registrants. A field is recomputed once the
// location it was computed for is 4500 s away from now, expires 9000 s after it was computed and is
// withdrawn (the default record, timestamp -1) when location services go off or location becomes
// unavailable to an unauthorised service. The coefficient file is downloaded every 30 days; a download
// replaces the model only once it loads and covers today.
//
// QJGeomagneticModelProviderVantagedAdapter is the service in front of it; both live on
// "QJGeomagneticModelProviderSilo".
#include "Daemon/Motion/Compass/QJGeomagneticModelProviderProtocol.h"
#include "Daemon/Motion/Compass/QJGeomagneticModelProviderTypes.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <string>

class QJFileUpdate;
class QJServiceLocationProvider;
class QJTimer;
struct QJDaemonLocation;

class QJGeomagneticModelProvider : public QJGeomagneticModelProvider_Type::Notifier {
public:
    using Notification = QJGeomagneticModelProvider_Type::Notification;
    using NotificationData = QJGeomagneticModelProvider_Type::NotificationData;

    QJGeomagneticModelProvider(const char* name, std::shared_ptr<QJIntersiloUniverse> universe);

    std::string notificationName(Notification n) override;
    // The current record (the base has none: the default record).
    virtual void fetchGeomagneticModelData(NotificationData& out);
};

class QJGeomagneticModelProviderDaemon : public QJGeomagneticModelProvider {
public:
    static constexpr double kRecomputeAge = 4500;
    static constexpr double kFieldLifetime = 9000;
    static constexpr double kStaleAllowance = 9000;
    static constexpr double kUpdatePeriod = 2592000; // 30 days
    static constexpr double kDownloadTimeout = 30;

    struct Paths {
        std::string storeDirectory; // where the accepted download lives (default: the daemon's store)
        std::string installed;      // the copy installed with the system (default: the resources')
    };

    explicit QJGeomagneticModelProviderDaemon(std::shared_ptr<QJIntersiloUniverse> universe);
    QJGeomagneticModelProviderDaemon(std::shared_ptr<QJIntersiloUniverse> universe, Paths paths);
    ~QJGeomagneticModelProviderDaemon() override;

    void shutdown() override;
    bool registerForNotificationInternal(Notification n) override;
    bool unregisterForNotificationInternal(Notification n) override;
    void fetchGeomagneticModelData(NotificationData& out) override;

    // These expect the mutex held (the handlers take it).
    void setLocation(const QJDaemonLocation& location);
    bool getGeomagneticField(const QJDaemonLocation& location);
    void invalidateGeomagneticField();

    void onGeomagneticFileUpdated(int event);
    void onStatusNotification(int notification);
    void onClientNotification(int notification, int locationServicesState);
    void onLocationNotification(int notification, const QJDaemonLocation& location);

    // The absolute time as the model's decimal year, in the device's calendar.
    static float decimalYear(double absoluteTime);

    // For diagnostics and tests.
    const NotificationData& current() const { return fCurrent; }
    const std::string& modelPath() const { return fModelPath; }
    const std::string& acceptedPath() const { return fAcceptedPath; }
    const std::string& downloadUrl() const { return fDownloadUrl; }
    QJFileUpdate* fileUpdate() { return fFileUpdate.get(); }
    double expiryFireTime() const;
    bool isSpectating() const { return fSpectating; }

private:
    void teardown();
    void scheduleUpdates(const char* failureFormat);
    bool acceptDownload(const std::string& downloaded);

    NotificationData fCurrent;
    std::unique_ptr<QJFileUpdate> fFileUpdate;
    std::shared_ptr<QJServiceLocationProvider> fLocationProvider;
    std::shared_ptr<QJTimer> fExpiryTimer;
    struct Links; // the daemon status, client manager and location clients
    std::unique_ptr<Links> fLinks;
    std::string fDownloadUrl;
    std::string fAcceptedPath;
    std::string fModelPath;
    int fRejectedDownloads = 0;
    bool fSpectating = false;
    bool fTornDown = false;
};

class QJGeomagneticModelProviderVantagedAdapter : public QJNotifierServiceAdapter,
                                                  public virtual QJGeomagneticModelProviderProtocol {
public:
    QJGeomagneticModelProviderVantagedAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class under "QJGeomagneticModelProviderVantagedAdapter".
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJGeomagneticModelProvider* adaptee() const;

    void doAsyncOnGeomagneticModelProvider(QJGeomagneticModelProviderBlock block) override;
    void doAsyncOnGeomagneticModelProviderWithReply(QJGeomagneticModelProviderBlock block,
                                                    QJReply<void()> reply) override;
    bool syncgetDoSyncOnGeomagneticModelProvider(QJGeomagneticModelProviderBlock block) override;
    void fetchGeomagneticModelData(QJGeomagneticModelDataBlock block) override;
};
