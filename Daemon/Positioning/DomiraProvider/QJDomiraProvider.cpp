/*
 * Runs the scans for home accessories and passes what they find to registered clients. A client
 * registers first and then asks for a scan, which starts both the accessory scanner and the
 * Bluetooth central. Their deliveries come back through the delegate, are parsed, and go out
 * twice: at once as a single device, and again in a batch when the timer fires. Power changes take
 * a separate path, from the delegate's flags to a notification that is kept for late clients.
 * Scanning and batching belong to the silo, while the notifier's mutex is held around
 * registrations and notifications.
 */
#include "Daemon/Positioning/DomiraProvider/QJDomiraProvider.h"

#include "Daemon/Positioning/DomiraProvider/QJDomiraAdvertisement.h"
#include "Daemon/Positioning/DomiraProvider/QJDomiraDelegate.h"
#include "Daemon/Positioning/DomiraProvider/QJDomiraLog.h"
#include "Platform/Bluetooth/PVCentralManager.h"
#include "Platform/Bluetooth/PVDomiraScanner.h"
#include "Platform/Bluetooth/PVProximity.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

using Type = QJDomiraProvider_Type;

// At most this many bytes of an advertisement go into the debug line.
constexpr size_t kLoggedDataBytes = 64;

std::string hexOf(const PVDataRef& data) {
    if (!data)
        return "(null)";
    std::string text = "<";
    // Room for two hex digits and the terminating null that snprintf writes.
    char byte[4];
    const size_t shown = std::min(data->length(), kLoggedDataBytes);
    for (size_t i = 0; i < shown; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", data->bytes()[i]);
        text += byte;
    }
    // Marks a cut: 70 bytes are shown as the first 64, or 128 digits, followed by the dots.
    if (shown < data->length())
        text += "...";
    return text + ">";
}

// Gives null when the silo is not a QJDispatchSilo; the constructor hands the result to the
// platform sources as it is.
PVDispatchQueueRef queueOf(const QJSiloRef& silo) {
    auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(silo);
    return dispatchSilo ? dispatchSilo->queue() : nullptr;
}

std::mutex gMutex;
QJDomiraProvider* gProvider = nullptr;
// Every provider made, kept for the process: platform deliveries and blocks may still name an old one.
std::vector<QJDomiraProvider*>* gProviders = new std::vector<QJDomiraProvider*>();

} // namespace

// Returns the current provider while it is not shut down, and in that case the universe argument
// is not used. The lock is held through construction, so two callers at once cannot make two
// providers. A call that makes one must run inside the universe's silo, because the constructor
// asserts it.
QJDomiraProvider* QJDomiraProvider::createInUniverse(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gProvider || gProvider->isShutdown()) {
        gProvider = new QJDomiraProvider(universe);
        gProviders->push_back(gProvider);
    }
    return gProvider;
}

QJDomiraProvider::QJDomiraProvider(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : Type::Notifier(Type::kServiceName, universe) {
    const QJSiloRef& silo = universe->silo();
    silo->assertInside();
    const PVDispatchQueueRef queue = queueOf(silo);
    // Made before the three sources, since each is given the raw delegate pointer.
    fDelegate = std::make_unique<QJDomiraDelegate>(*this);
    fStateTracker = PVProximityStateTracker::create(fDelegate.get(), queue);
    fScanner = PVDomiraScanner::create(fDelegate.get(), queue);
    fCentral = PVCentralManager::create(fDelegate.get(), queue);
    fTimer = silo->newTimer();
    // The handler captures a bare this, which relies on providers being kept for the process. The
    // timer is not armed here; startScan does that.
    fTimer->setHandler([this] { onBatchTimer(); });
}

QJDomiraProvider::~QJDomiraProvider() = default;

// Leaves the timer, the sources and the delegate null. Methods that can still be called
// afterwards, such as stopScan, publishPower and onBatchTimer, test these pointers for that
// reason.
void QJDomiraProvider::shutdown() {
    MutexLock lock(mutex());
    Type::Notifier::shutdown();
    if (fTimer) {
        fTimer->invalidate();
        fTimer.reset();
    }
    // Every source is invalidated before the delegate goes, so that no delivery can reach it.
    if (fScanner) {
        fScanner->invalidate();
        fScanner.reset();
    }
    if (fStateTracker) {
        fStateTracker->invalidate();
        fStateTracker.reset();
    }
    if (fCentral) {
        fCentral->invalidate();
        fCentral.reset();
    }
    fDelegate.reset();
}

std::string QJDomiraProvider::notificationName(Type::Notification n) {
    switch (n) {
    case Type::kNotificationDevice:
        return "Domira Scan Notification";
    case Type::kNotificationDevices:
        return "Domira Buffered Scan Notification";
    default:
        return "Domira Power Notification";
    }
}

// Counts registrations, not clients: two for single devices, one for batches and one for power
// give 3, because power needs no scan. After shutdown the count is 0, which also makes startScan
// turn back.
int QJDomiraProvider::interestCount() {
    MutexLock lock(mutex());
    if (isShutdown())
        return 0;
    int count = 0;
    for (Type::Notification n : {Type::kNotificationDevice, Type::kNotificationDevices})
        if (auto* registrations = registrationsFor(n))
            count += int(registrations->size());
    return count;
}

bool QJDomiraProvider::registerForNotificationInternal(Type::Notification) {
    // Scans start only when asked (startScan).
    return true;
}

bool QJDomiraProvider::unregisterForNotificationInternal(Type::Notification) {
    // Power registrations do not keep a scan alive. When the count is down to 0 this must run
    // inside the silo, as stopScan asserts.
    if (interestCount() <= 0)
        stopScan();
    return true;
}

QJDomiraProvider::DomiraType QJDomiraProvider::getDomiraType(long frameworkType) {
    switch (frameworkType) {
    case 0:
        return Type::kDomiraTypeFirst;
    case 1:
        return Type::kDomiraTypeSecond;
    default:
        QJ_DOMIRA_LOG(kPVLogTypeError, "Unknown YBDomiraType %ld", frameworkType);
        return Type::kDomiraTypeNone;
    }
}

// The reverse of getDomiraType for the two known types: first gives 0 and second gives 1.
// kDomiraTypeNone has no framework number and fails the assertion, so it must not be passed to
// startScan.
long QJDomiraProvider::getYBDomiraType(DomiraType type) {
    PV_ASSERT_MSG(type == Type::kDomiraTypeFirst || type == Type::kDomiraTypeSecond,
                  "No way to convert an internal unknown enum value to a valid YBDomiraType");
    return type == Type::kDomiraTypeSecond ? 1 : 0;
}

void QJDomiraProvider::startScan(ScanningPolicy policy, DomiraType type) {
    universe()->silo()->assertInside();
    // Besides saving a useless scan, this protects the lines below: they use the timer, scanner
    // and central without a null test, and after shutdown the count is 0.
    if (interestCount() < 1) {
        QJ_DOMIRA_LOG(kPVLogTypeDefault,
                      "#Warning Got a request for a scan but no one is interested. Ignoring");
        return;
    }
    const auto scanData = PVDictionary::create({{kPVDomiraScanDutyCycleKey, PVNumber::createUInt64(policy)}});
    // Asking again during a scan moves the next batch to a full period from now; devices already
    // buffered wait for it.
    fTimer->setNextFireAfterDelay(kBatchPeriod);
    const long frameworkType = getYBDomiraType(type);
    fScanner->startScanning(scanData, frameworkType);
    // Built on the first scan and shared by later ones, so nothing that depends on policy or type
    // may go in. Duplicates are allowed, so one accessory can be delivered many times and fill
    // several places in a batch.
    static const PVDictionaryRef sOptions = PVDictionary::create({
        {kPVCentralManagerScanOptionAllowDuplicatesKey, PVBoolean::trueValue()},
        {kPVCentralManagerScanOptionPrivilegedDaemonKey, PVBoolean::trueValue()},
        {kPVCentralManagerScanOptionScanWindowKey, PVNumber::createSInt32(kScanWindow)},
        {kPVCentralManagerScanOptionScanIntervalKey, PVNumber::createSInt32(kScanInterval)},
    });
    fCentral->scanForPeripheralsWithServices({kServiceUUID}, sOptions);
}

void QJDomiraProvider::stopScan() {
    universe()->silo()->assertInside();
    if (fScanner) {
        // Both types are stopped because the provider does not record which one was started. The
        // central's scan has no type and needs one stop.
        fScanner->stopScanning(getYBDomiraType(Type::kDomiraTypeSecond));
        fScanner->stopScanning(getYBDomiraType(Type::kDomiraTypeFirst));
    }
    if (fCentral)
        fCentral->stopScan();
    if (fTimer)
        fTimer->setNextFireTime(kQJTimerNever);
}

double QJDomiraProvider::batchTimerNextFireTime() const {
    return fTimer ? fTimer->nextFireTime() : kQJTimerNever;
}

void QJDomiraProvider::onBatchTimer() {
    // An empty period sends nothing, so clients of the batch notification never get an empty list
    // from here.
    if (!fBuffer.empty()) {
        Type::NotificationData data;
        data.devices = std::move(fBuffer);
        // A moved-from container is only promised to be valid, so it is cleared to start the next
        // batch from a known empty state.
        fBuffer.clear();
        MutexLock lock(mutex());
        notifyClientsWithData(Type::kNotificationDevices, data, false);
    }
    // Each firing sets the next one, which keeps batches coming until stopScan sets the time to
    // never or shutdown removes the timer.
    if (fTimer)
        fTimer->setNextFireAfterDelay(kBatchPeriod);
}

void QJDomiraProvider::publishPower() {
    Type::NotificationData data;
    // Without a delegate, as after shutdown, power is reported as off.
    data.powered = fDelegate && fDelegate->power();
    MutexLock lock(mutex());
    // Kept: a client that registers later hears the radio's state at once instead of waiting for a change.
    notifyClientsWithData(Type::kNotificationPower, data, true);
}

void QJDomiraProvider::onDomiraDeviceFound(const std::string& identifier, uint8_t version,
                                           const PVDataRef& data, int32_t rssi, double time,
                                           DomiraType type) {
    QJ_DOMIRA_LOG(kPVLogTypeDebug,
                  "found device %{private}@, data: %{private}@, rssi: %{private}d, type: %{private}d",
                  identifier.c_str(), hexOf(data).c_str(), rssi, int(type));
    // Absent data becomes a null pointer, length 0 and present false, the one combination in which
    // the reader accepts null.
    const auto result =
        QJDomiraAdvertisement::read(version, data ? data->bytes() : nullptr, data ? data->length() : 0,
                                    data != nullptr, rssi, time, type);
    switch (result.outcome) {
    case QJDomiraAdvertisement::Outcome::kNoData:
        QJ_DOMIRA_LOG(kPVLogTypeDefault, "#Warning Got a device notification but not device data");
        return;
    case QJDomiraAdvertisement::Outcome::kInvalidLength:
        QJ_DOMIRA_LOG(kPVLogTypeDefault, "#Warning Found invalid Domira device. Data length was invalid");
        return;
    case QJDomiraAdvertisement::Outcome::kInvalidField:
        QJ_DOMIRA_LOG(kPVLogTypeDefault, "#Warning Found invalid Domira device: %{private}s",
                      result.description.c_str());
        return;
    case QJDomiraAdvertisement::Outcome::kUnknownVersion:
        return;
    case QJDomiraAdvertisement::Outcome::kDevice:
        break;
    }
    // Only kDevice gets this far, and with it the optional is filled. The device is buffered as
    // well as published now, so a client registered for both notifications hears of it twice.
    fBuffer.push_back(*result.device);
    Type::NotificationData published;
    published.device = *result.device;
    MutexLock lock(mutex());
    // Not kept, unlike power: a sighting is of use only to clients registered when it happens.
    notifyClientsWithData(Type::kNotificationDevice, published, false);
}

// Only logs: the timer, the buffer and the central's scan go on as they were.
void QJDomiraProvider::onDomiraScanningError(const std::string& error, DomiraType type) {
    QJ_DOMIRA_LOG(kPVLogTypeFault, "Domira error: %{public}@ for type: %d", error.c_str(), int(type));
}
