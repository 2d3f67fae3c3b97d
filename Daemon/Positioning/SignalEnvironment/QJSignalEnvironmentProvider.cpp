#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProvider.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

#include <cmath>
#include <cstdio>

using namespace QJSignalEnvironmentProvider_Type;

namespace {

PVLogRef seLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

// The data server's host is ours to choose; the path and the file name are the server's.
constexpr const char* kDownloadUrl = "https://signalenv.veltrix.com/1/v1/qjsef.bin.gz";
constexpr double kRetryInterval = 21.0;
constexpr double kDownloadTimeout = 20.0;
constexpr double kUpdateRate = 3628800.0; // 42 days
constexpr double kMaxAccuracy = 2500.0;
constexpr int kProtectionClass = 4;

// Both callbacks enter the provider on its silo as named callbacks: the profiling hook hears the name
// and, with debug lines on, the handler runs inside the activity of that name.
void onLocationCallback(int, const QJLocationProvider_Type::Notification&,
                        const QJLocationProvider_Type::NotificationData& data, void* context) {
    auto* provider = static_cast<QJSignalEnvironmentProvider*>(context);
    const QJNotificationEntry entry("QJSignalEnvironmentProvider::onLocationNotification",
                                    *provider->universe()->silo(), provider);
    provider->onLocation(data.location);
}

void onUpdatedCallback(QJFileUpdate*, QJFileUpdate::UpdateStatus status, void* context) {
    auto* provider = static_cast<QJSignalEnvironmentProvider*>(context);
    const QJNotificationEntry entry("QJSignalEnvironmentProvider::onSignalEnvironmentUpdated",
                                    *provider->universe()->silo(), provider);
    provider->onSignalEnvironmentUpdated(status);
}

std::string directoryOf(const std::string& given) {
    std::string directory = given.empty() ? QJDaemonCache::instance()->getPath() : given;
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    return directory;
}

bool hasGridHeader(const std::string& path) {
    QJSignalEnvironmentDataManager::SignalEnvironment environment;
    environment.file = std::fopen(path.c_str(), "rb");
    if (!environment.file)
        return false;
    const bool readable = QJSignalEnvironmentDataManager::readSignalEnvHelper(environment);
    std::fclose(environment.file);
    return readable;
}

QJSignalEnvironmentProvider*& sharedProvider() {
    static QJSignalEnvironmentProvider* provider = nullptr;
    return provider;
}

} // namespace

struct QJSignalEnvironmentProvider::LocationLink {
    std::unique_ptr<QJLocationProvider_Type::Client> client;
};

QJSignalEnvironmentProvider::QJSignalEnvironmentProvider(std::shared_ptr<QJIntersiloUniverse> universe,
                                                         std::string dataDirectory)
    : QJNotifier("QJSignalEnvironmentProvider", universe), fLocationClient(std::make_unique<LocationLink>()),
      fFileUpdate(std::make_unique<QJFileUpdate>(universe, &onUpdatedCallback, this)),
      fDownloadUrl(kDownloadUrl) {
    fLocationClient->client =
        QJLocationProvider_Type::Client::create("QJLocationController", universe, &onLocationCallback, this);
    const std::string directory = directoryOf(dataDirectory);
    fDownloadPath = directory + "qjsef.bin.gz";
    fDataFilePath = directory + "qjsef.bin";
}

QJSignalEnvironmentProvider::~QJSignalEnvironmentProvider() = default;

void QJSignalEnvironmentProvider::shutdown() {
    MutexLock lock(mutex());
    QJNotifier::shutdown();
    if (fLocationClient->client)
        fLocationClient->client->unregisterForNotification(
            QJLocationProvider_Type::kNotificationLocationLeech);
}

std::string QJSignalEnvironmentProvider::notificationName(QJSignalEnvironmentProvider_Type::Notification n) {
    return std::to_string(n);
}

bool QJSignalEnvironmentProvider::registerForNotificationInternal(
    QJSignalEnvironmentProvider_Type::Notification n) {
    QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE, Client registered for notification %{public}d", n);
    if (n == kNotificationSignalEnvironment && fLocationClient->client)
        fLocationClient->client->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    return true;
}

bool QJSignalEnvironmentProvider::unregisterForNotificationInternal(
    QJSignalEnvironmentProvider_Type::Notification n) {
    QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE, Client unregistered for notification %{public}d", n);
    if (n == kNotificationSignalEnvironment && fLocationClient->client)
        fLocationClient->client->unregisterForNotification(
            QJLocationProvider_Type::kNotificationLocationLeech);
    return true;
}

void QJSignalEnvironmentProvider::onLocation(const QJDaemonLocation& location) {
    universe()->silo()->assertInside();
    const double accuracy = location.horizontalAccuracy;
    if (std::isnan(accuracy) || accuracy < 0 || accuracy > kMaxAccuracy)
        return;
    const double latitude = location.coordinate.latitude;
    const double longitude = location.coordinate.longitude;
    if (!(latitude >= -90 && latitude <= 90 && longitude >= -180 && longitude <= 180))
        return;
    MutexLock lock(mutex());
    const SignalEnvironmentType old = fCurrent;
    fCurrent = fDataManager.GetSignalEnvironment(latitude, longitude, fDataFilePath, fNeedsDownload);
    downloadFileIfNeeded();
    if (fCurrent != old) {
        QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,fromSignalEnv,%{public}d,toSignalEnv,%{public}d",
                      old, fCurrent);
        NotificationData data;
        data.signalEnvironment = fCurrent;
        notifyClientsWithData(kNotificationSignalEnvironment, data, true);
    }
}

void QJSignalEnvironmentProvider::downloadFileIfNeeded() {
    if (!fNeedsDownload)
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    if (std::fabs(now - fLastDownloadRequest) <= kRetryInterval * fRetryMultiplier)
        return;
    QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2,
                  "QJSE,download request,url,%{public}s,storeTo,%{public}s,retryInterval,%{public}.1lf",
                  fDownloadUrl.c_str(), fDownloadPath.c_str(), kRetryInterval);
    fLastDownloadRequest = now;
    if (!fFileUpdate->setUpdateSource(fDownloadUrl, fDownloadPath, kDownloadTimeout)) {
        QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,could not setUpdateSource AVL file updater");
        return;
    }
    fFileUpdate->setUpdateRate(kUpdateRate, kUpdateRate - 1);
    fFileUpdate->setDownloadDeadline(now + 20.5);
}

void QJSignalEnvironmentProvider::onSignalEnvironmentUpdated(int32_t status) {
    universe()->silo()->assertInside(); // the updater's state and the retry bookkeeping are the silo's
    switch (status) {
    case 0:
        QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,download status,NONE");
        break;
    case QJFileUpdate::kUpdateStatusDownloadStarted:
        QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,download status,STARTED");
        fLastDownloadRequest = PVAbsoluteTimeGetCurrent();
        break;
    case QJFileUpdate::kUpdateStatusFileUpdated: {
        QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,download status,COMPLETED");
        const std::string downloaded = fFileUpdate->getDownloadDestination();
        fRetryMultiplier = 1;
        QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,downloaded,%{public}s", downloaded.c_str());
        if (!QJCommonSetFileProtectionClass(downloaded.c_str(), kProtectionClass))
            QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2,
                          "#Warning,Cannot set protection class for QJSE downloaded file,%{public}s",
                          downloaded.c_str());
        fLastDownloadRequest = PVAbsoluteTimeGetCurrent();
        const std::string target = fDataFilePath;
        auto queue = PVDispatchQueue::createSerial("com.veltrix.vantaged.QJSEUnzipQueue");
        queue->async([downloaded, target] {
            // Inflated beside the data file and renamed over it only when whole and with a readable
            // header: a download that is cut short or no grid file at all (zlib passes non-gzip bytes
            // through) leaves the file in use as it was, and a look-up never meets a half-written one.
            const std::string partial = target + ".partial";
            if (!QJCommonGzipDecompressFile(downloaded.c_str(), partial.c_str()) || !hasGridHeader(partial) ||
                !QJCommonRenameFile(partial.c_str(), target.c_str())) {
                QJCommonDeleteFileIfExists(partial.c_str());
                QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2,
                              "QJSE,could not decompress,%{public}s,to,%{public}s", downloaded.c_str(),
                              target.c_str());
                return;
            }
            QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,decompressed,%{public}s,to,%{public}s",
                          downloaded.c_str(), target.c_str());
            if (!QJCommonSetFileProtectionClass(target.c_str(), kProtectionClass))
                QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2,
                              "#Warning,Cannot set protection class for QJSE decompressed file,%{public}s",
                              target.c_str());
        });
        break;
    }
    case QJFileUpdate::kUpdateStatusFailed:
        QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,download status,FAILED");
        fRetryMultiplier += fRetryMultiplier < 5 ? 1 : 10;
        QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2,
                      "QJSE,download request failed,%{public}s,retryMultiplier,%{public}d",
                      fDownloadPath.c_str(), fRetryMultiplier);
        break;
    default:
        QJ_COMMON_LOG(seLog(), kPVLogTypeDefault, 2, "QJSE,download status,%{public}d", status);
        break;
    }
}

QJSignalEnvironmentProviderAdapter::QJSignalEnvironmentProviderAdapter()
    : QJNotifierServiceAdapter(&QJSignalEnvironmentProviderProtocol::protocolDescriptor(),
                               &QJSignalEnvironmentProviderClientProtocol::protocolDescriptor()) {}

QJSiloRef QJSignalEnvironmentProviderAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJSignalEnvironmentProviderSilo");
    return sSilo;
}

void QJSignalEnvironmentProviderAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSignalEnvironmentProviderAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJSignalEnvironmentProviderAdapter>("QJSignalEnvironmentProviderAdapter");
}

// One provider for the process; one ended with its vendor (a test's) is replaced.
void QJSignalEnvironmentProviderAdapter::beginService() {
    QJSignalEnvironmentProvider*& provider = sharedProvider();
    if (!provider || provider->isShutdown())
        provider = new QJSignalEnvironmentProvider(universe());
    setAdaptedNotifier(provider);
    PV_ASSERT(nullptr != notifier());
}

void QJSignalEnvironmentProviderAdapter::endService() {
    if (QJSignalEnvironmentProvider* provider = adaptee())
        provider->shutdown();
}

QJSignalEnvironmentProvider* QJSignalEnvironmentProviderAdapter::adaptee() const {
    return static_cast<QJSignalEnvironmentProvider*>(notifier());
}

void QJSignalEnvironmentProviderAdapter::doAsyncOnSignalEnvironment(QJSignalEnvironmentProviderBlock block) {
    if (block && adaptee())
        block(*adaptee());
}

void QJSignalEnvironmentProviderAdapter::doAsyncOnSignalEnvironmentWithReply(
    QJSignalEnvironmentProviderBlock block, QJReply<void()> reply) {
    doAsyncOnSignalEnvironment(std::move(block));
    if (reply)
        reply();
}

bool QJSignalEnvironmentProviderAdapter::syncgetDoSyncOnSignalEnvironment(
    QJSignalEnvironmentProviderBlock block) {
    doAsyncOnSignalEnvironment(std::move(block));
    return false;
}
