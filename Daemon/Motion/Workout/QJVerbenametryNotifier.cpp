/*
 * Serves calorimetry clients with valid but empty answers. The adapter creates one notifier in
 * beginService, lends it to its base class as a raw pointer and forwards pause and resume to it.
 * The notifier only accepts or refuses registrations and remembers the paused flag. Queries never
 * reach the notifier: the adapter answers them itself.
 */
#include "Daemon/Motion/Workout/QJVerbenametryNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

namespace {
using Type = QJVerbenametryNotifier_Type;
// The code returned with each query's empty result, so callers can tell no records from a failure.
constexpr int32_t kSuccess = 100;

const PVLogRef& calorimetryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Calorimetry");
    return log;
}

// The one list of accepted notifications, used for registering and unregistering alike. The values
// are 1, 2 and 4, so 3 is refused although it lies between them.
bool known(int32_t n) {
    return n == Type::kNotificationGpsAvailability || n == Type::kNotificationBodyMetrics ||
           n == Type::kNotificationExerciseMinute;
}
} // namespace

QJVerbenametryNotifier::QJVerbenametryNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : Type::Notifier(Type::kServiceName, universe) {}

QJVerbenametryNotifier::~QJVerbenametryNotifier() {
    // Done in this destructor while the object is still whole: once the body ends, virtual calls
    // no longer reach this class's overrides. It may follow the shutdown of endService.
    shutdown();
}

bool QJVerbenametryNotifier::registerForNotificationInternal(int32_t n) {
    if (!known(n))
        PVLOG_ERROR(calorimetryLog(), "QJVerbenametryNotifier: invalid notification %{public}d", n);
    return known(n);
}

bool QJVerbenametryNotifier::unregisterForNotificationInternal(int32_t n) {
    return known(n);
}

void QJVerbenametryNotifier::setPaused(bool paused) {
    PVLOG_DEFAULT(calorimetryLog(), "%{public}s", paused ? "pause" : "resume");
    fPaused = paused;
}

QJVerbenametryNotifierAdapter::QJVerbenametryNotifierAdapter()
    : QJNotifierServiceAdapter(&QJVerbenametryNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJVerbenametryNotifierAdapter::~QJVerbenametryNotifierAdapter() {
    // Moves the adapter's reference into an empty block queued on the silo, so it is let go with
    // that block and not on the thread destroying the adapter.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

bool QJVerbenametryNotifierAdapter::isSupported() {
    return QJMotionCoprocessorInterface::isAvailable() && !QJPlatformInfo::isTablet();
}

// Created on first use and shared by all adapters; the language makes the initialization of a
// local static thread-safe.
QJSiloRef QJVerbenametryNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJVerbenametryNotifierSilo");
    return silo;
}

void QJVerbenametryNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJVerbenametryNotifierAdapter::registerServiceClass() {
    // Repeated or concurrent calls register the class once.
    static std::once_flag once;
    std::call_once(
        once, [] { QJRegisterServiceClass<QJVerbenametryNotifierAdapter>("QJVerbenametryNotifierAdapter"); });
}

void QJVerbenametryNotifierAdapter::beginService() {
    // A notifier that already exists is kept, so a second call does not replace the object behind
    // the raw pointer handed to the base.
    if (!fNotifier)
        fNotifier = std::make_shared<QJVerbenametryNotifier>(universe());
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

// Shuts the notifier down but keeps it, so the pointer given to the base stays valid until the
// adapter's destructor.
void QJVerbenametryNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

void QJVerbenametryNotifierAdapter::queryMetMinutesInTimeRangeWithReply(
    double, double, QJReply<void(PVArrayRef, int32_t)> reply) {
    // An empty reply is skipped, since calling an empty function object would fail.
    if (reply)
        reply(PVArray::create({}), kSuccess);
}

void QJVerbenametryNotifierAdapter::queryVO2MaxInputsFromRecordWithReply(
    uint64_t, QJReply<void(PVArrayRef, int32_t)> reply) {
    if (reply)
        reply(PVArray::create({}), kSuccess);
}

// Unlike the queries with a reply, this one returns code and records together in one dictionary.
PVDictionaryRef QJVerbenametryNotifierAdapter::syncgetQueryExerciseMinuteDataSince(int32_t, double,
                                                                                   std::string) {
    return PVDictionary::create(
        {{"Code", PVNumber::createSInt32(kSuccess)}, {"Records", PVArray::create({})}});
}

void QJVerbenametryNotifierAdapter::recordExerciseMinute(int32_t recordId, double startTime,
                                                         std::string sourceId) {
    PVLOG_DEFAULT(calorimetryLog(), "ExerciseMinute, not kept,recordId,%d,startTime,%.3f,source,%s", recordId,
                  startTime, sourceId.c_str());
}

void QJVerbenametryNotifierAdapter::pauseCalorimetry() {
    // Before beginService there is no notifier, and the request is dropped, not remembered.
    if (fNotifier)
        fNotifier->setPaused(true);
}

void QJVerbenametryNotifierAdapter::resumeCalorimetry() {
    if (fNotifier)
        fNotifier->setPaused(false);
}
