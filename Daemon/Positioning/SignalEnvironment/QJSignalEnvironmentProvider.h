#pragma once
// The signal-environment provider: while clients want notification 0 it listens passively to the
// locations the location controller computes for others (notification 5, LocationLeech), looks each
// accurate one up in the grid file "qjsef.bin" of the daemon cache directory and publishes the value when
// it changes. A missing, unreadable or expired file is downloaded ("qjsef.bin.gz", gunzipped in place)
// through QJFileUpdate, at most once per 21 s times a retry multiplier that grows with failures.
// QJSignalEnvironmentProviderAdapter is the service in front of it; both live on
// "QJSignalEnvironmentProviderSilo".
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderProtocol.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderTypes.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <string>

class QJFileUpdate;
struct QJDaemonLocation;

class QJSignalEnvironmentProvider : public QJSignalEnvironmentProvider_Type::Notifier {
public:
    using SignalEnvironmentType = QJSignalEnvironmentProvider_Type::SignalEnvironmentType;

    // dataDirectory: where "qjsef.bin" and "qjsef.bin.gz" live (empty: the daemon cache's directory).
    explicit QJSignalEnvironmentProvider(std::shared_ptr<QJIntersiloUniverse> universe,
                                         std::string dataDirectory = std::string());
    ~QJSignalEnvironmentProvider() override;

    void shutdown() override;
    std::string notificationName(QJSignalEnvironmentProvider_Type::Notification n) override;
    bool registerForNotificationInternal(QJSignalEnvironmentProvider_Type::Notification n) override;
    bool unregisterForNotificationInternal(QJSignalEnvironmentProvider_Type::Notification n) override;

    void onLocation(const QJDaemonLocation& location);
    void onSignalEnvironmentUpdated(int32_t status);

    SignalEnvironmentType current() const { return fCurrent; }
    int32_t retryMultiplier() const { return fRetryMultiplier; }
    double lastDownloadRequest() const { return fLastDownloadRequest; }
    const std::string& dataFilePath() const { return fDataFilePath; }
    const std::string& downloadPath() const { return fDownloadPath; }
    const std::string& downloadUrl() const { return fDownloadUrl; }
    QJFileUpdate* fileUpdate() { return fFileUpdate.get(); }
    QJSignalEnvironmentDataManager& dataManager() { return fDataManager; }

private:
    void downloadFileIfNeeded();

    struct LocationLink; // the location controller's client
    std::unique_ptr<LocationLink> fLocationClient;
    SignalEnvironmentType fCurrent = QJSignalEnvironmentProvider_Type::SignalEnvUnknown;
    QJSignalEnvironmentDataManager fDataManager;
    std::unique_ptr<QJFileUpdate> fFileUpdate;
    std::string fDownloadUrl;
    std::string fDownloadPath;
    std::string fDataFilePath;
    bool fNeedsDownload = false;
    double fLastDownloadRequest = 0;
    int32_t fRetryMultiplier = 1;
};

class QJSignalEnvironmentProviderAdapter : public QJNotifierServiceAdapter,
                                           public virtual QJSignalEnvironmentProviderProtocol {
public:
    QJSignalEnvironmentProviderAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class under "QJSignalEnvironmentProviderAdapter".
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJSignalEnvironmentProvider* adaptee() const;

    void doAsyncOnSignalEnvironment(QJSignalEnvironmentProviderBlock block) override;
    void doAsyncOnSignalEnvironmentWithReply(QJSignalEnvironmentProviderBlock block,
                                             QJReply<void()> reply) override;
    bool syncgetDoSyncOnSignalEnvironment(QJSignalEnvironmentProviderBlock block) override;
};
