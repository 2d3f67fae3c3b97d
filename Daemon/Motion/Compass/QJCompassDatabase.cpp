/*
 * Serves compass bias lookups and stores on top of a database controller. getBias and setBias
 * return at once and do their work on the universe's silo; a getBias answer comes back as a Bias
 * or NoResults notification, while lookupBias and dumpDatabase work on the calling thread. The
 * object's mutex serializes access to the controller between the silo and direct callers, and a
 * second mutex guards only the count of unfinished stores. The service adapter forwards its calls
 * to one database shared by the process.
 */
#include "Daemon/Motion/Compass/QJCompassDatabase.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassDatabaseController.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMagnetometer.h"

#include <atomic>

namespace {

using Type = QJCompassDatabase_Type;

// Hands out the static slot itself, so that an assignment in beginService reaches later callers.
QJCompassDatabaseDaemon*& sharedDatabase() {
    static QJCompassDatabaseDaemon* database = nullptr;
    return database;
}

// 0: not asked yet, 1: unsupported, 2: supported.
std::atomic<int> gSupported{0};

} // namespace

// ---- base ----

QJCompassDatabase::QJCompassDatabase(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJNotifier(Type::kServiceName, std::move(universe)),
      fPendingMutex(std::make_unique<BasicMutex>("QJCompassDatabase", false, true)) {}

QJCompassDatabase::~QJCompassDatabase() = default;

std::string QJCompassDatabase::notificationName(Notification n) {
    return std::to_string(int(n));
}

// The service works only on request: registrations start and stop nothing.
bool QJCompassDatabase::registerForNotificationInternal(Notification) {
    return true;
}

bool QJCompassDatabase::unregisterForNotificationInternal(Notification) {
    return true;
}

void QJCompassDatabase::getBias(const QJMotionTypeMagneticField& field,
                                const QJMotionTypeAcceleration& acceleration) {
    // The arguments are captured by value because the caller's references may be gone when the
    // block runs. this is captured raw, so the object must outlive its queued blocks; beginService
    // replaces a shut-down database without deleting it.
    universe()->silo()->async([this, field, acceleration] { getBiasOnSilo(field, acceleration); });
}

void QJCompassDatabase::setBias(const QJMotionTypeMagneticField& field, const QJMotionTypeVector3& bias,
                                int32_t level, float magnitude, float inclination) {
    {
        MutexLock lock(*fPendingMutex);
        // Counted before the block is queued: a block that ran first would otherwise decrement a
        // count not yet raised.
        ++fPendingSetBiasCount;
    }
    universe()->silo()->async([this, field, bias, level, magnitude, inclination] {
        setBiasOnSilo(field, bias, level, magnitude, inclination);
        // Taken only after setBiasOnSilo has returned and released the object's mutex, so these
        // methods never hold both locks together. A store counts as pending until its controller
        // call is over.
        MutexLock lock(*fPendingMutex);
        --fPendingSetBiasCount;
    });
}

std::optional<std::string> QJCompassDatabase::dumpDatabase(const std::string&) {
    return std::nullopt;
}

// The base version logs an error and leaves the output arguments untouched; the working object
// overrides it.
bool QJCompassDatabase::lookupBias(const QJMotionTypeMagneticField&, const QJMotionTypeAcceleration&,
                                   QJMotionTypeVector3&, int32_t&, bool&) {
    QJ_COMMON_LOG(QJCompassLogHandle(), kPVLogTypeError, 2,
                  "lookupBias was called on the base QJCompassDatabase class");
    return false;
}

// Needs only the small mutex, so it does not wait for a lookup or store in progress. With two
// stores queued and one running it returns 3.
uint32_t QJCompassDatabase::pendingSetBiasCount() {
    MutexLock lock(*fPendingMutex);
    return fPendingSetBiasCount;
}

// ---- working object ----

QJCompassDatabaseDaemon::QJCompassDatabaseDaemon(std::shared_ptr<QJIntersiloUniverse> universe,
                                                 const QJMotionSettings* settings)
    : QJCompassDatabase(universe),
      fController(std::make_unique<QJCompassDatabaseController>(std::move(universe), settings)) {}

QJCompassDatabaseDaemon::~QJCompassDatabaseDaemon() = default;

void QJCompassDatabaseDaemon::shutdown() {
    QJCompassDatabase::shutdown();
    MutexLock lock(mutex());
    // Only the timer stops here. The controller itself lives until the destructor, so blocks
    // already queued on the silo still find it.
    fController->stopTimer();
}

std::optional<std::string> QJCompassDatabaseDaemon::dumpDatabase(const std::string& suffix) {
    MutexLock lock(mutex());
    return fController->dumpDatabase(suffix);
}

// Answers on the calling thread with no hop to the silo; the mutex keeps it apart from lookups and
// stores running there. The current time goes along with the request.
bool QJCompassDatabaseDaemon::lookupBias(const QJMotionTypeMagneticField& field,
                                         const QJMotionTypeAcceleration& acceleration,
                                         QJMotionTypeVector3& bias, int32_t& level, bool& noResults) {
    MutexLock lock(mutex());
    return fController->lookupBias(field, acceleration, PVAbsoluteTimeGetCurrent(), bias, level, noResults);
}

void QJCompassDatabaseDaemon::getBiasOnSilo(const QJMotionTypeMagneticField& field,
                                            const QJMotionTypeAcceleration& acceleration) {
    QJMotionTypeVector3 bias;
    int32_t level = 0;
    bool noResults = false;
    bool found = false;
    {
        MutexLock lock(mutex());
        found =
            fController->lookupBias(field, acceleration, PVAbsoluteTimeGetCurrent(), bias, level, noResults);
    }
    // The answer is queued as a block of its own with copies of the result. The mutex is free
    // between the lookup and the notification, so other work can take it in between.
    universe()->silo()->async([this, found, bias, level] {
        MutexLock lock(mutex());
        NotificationData data;
        if (found)
            data = {bias.x, bias.y, bias.z, level};
        // The choice rests on found alone: a failed lookup sends NoResults with default data,
        // whatever the noResults flag said.
        notifyClientsWithData(found ? Type::Bias : Type::NoResults, data, true);
    });
}

void QJCompassDatabaseDaemon::setBiasOnSilo(const QJMotionTypeMagneticField& field,
                                            const QJMotionTypeVector3& bias, int32_t level, float magnitude,
                                            float inclination) {
    MutexLock lock(mutex());
    fController->setBias(field, bias, level, magnitude, inclination);
}

// ---- service ----

QJCompassDatabaseVantagedAdapter::QJCompassDatabaseVantagedAdapter()
    : QJNotifierServiceAdapter(&QJCompassDatabaseProtocol::protocolDescriptor(),
                               &QJCompassDatabaseClientProtocol::protocolDescriptor()) {}

QJSiloRef QJCompassDatabaseVantagedAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJCompassDatabaseSilo");
    return sSilo;
}

// The platform is asked on the first call and the answer kept. Threads that find 0 at the same
// moment each ask and each store their answer; no lock is taken.
bool QJCompassDatabaseVantagedAdapter::isSupported() {
    int state = gSupported.load();
    if (state == 0) {
        state = QJMagnetometer::isAvailable() ? 2 : 1;
        gSupported = state;
    }
    return state == 2;
}

void QJCompassDatabaseVantagedAdapter::resetSupportedForTesting() {
    // Back to "not asked yet", so that the next isSupported queries the magnetometer again.
    gSupported = 0;
}

// Null until the first beginService, and possibly a database that has already been shut down.
QJCompassDatabase* QJCompassDatabaseVantagedAdapter::sharedDatabaseForTesting() {
    return sharedDatabase();
}

void QJCompassDatabaseVantagedAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJCompassDatabaseVantagedAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJCompassDatabaseVantagedAdapter>("QJCompassDatabaseVantagedAdapter");
}

// One database for the process; one shut down with its vendor (a test's) is replaced.
void QJCompassDatabaseVantagedAdapter::beginService() {
    QJCompassDatabaseDaemon*& database = sharedDatabase();
    // A database that is still working is adopted as it is, so adapters share its controller and
    // its pending count.
    if (!database || database->isShutdown())
        database = new QJCompassDatabaseDaemon(universe());
    setAdaptedNotifier(database);
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJCompassDatabaseVantagedAdapter::endService() {
    // Ends the database for each adapter that shares it; the next beginService then puts a new one
    // in the slot.
    if (QJCompassDatabase* database = adaptee())
        database->shutdown();
}

QJCompassDatabase* QJCompassDatabaseVantagedAdapter::adaptee() const {
    // beginService sets only the working class here, which the cast relies on; null passes through
    // as null.
    return static_cast<QJCompassDatabaseDaemon*>(notifier());
}

void QJCompassDatabaseVantagedAdapter::dumpDatabaseWithReply(std::string dumpName,
                                                             QJReply<void(std::string)> reply) {
    std::optional<std::string> path;
    if (QJCompassDatabase* database = adaptee())
        path = database->dumpDatabase(dumpName);
    // The reply is sent in any case. An empty string stands both for a dump that gave no path and
    // for an adapter without a database.
    if (reply)
        reply(path.value_or(std::string()));
}

// The protocol passes the bias first and the field second, while the database takes the field
// first. Keep the swap below when changing either signature.
void QJCompassDatabaseVantagedAdapter::setBias(QJMotionTypeVector3 bias,
                                               QJMotionTypeMagneticField magneticField, int32_t level,
                                               float magnitude, float inclination) {
    if (QJCompassDatabase* database = adaptee())
        database->setBias(magneticField, bias, level, magnitude, inclination);
}

uint32_t QJCompassDatabaseVantagedAdapter::syncgetPendingSetBiasCount() {
    QJCompassDatabase* database = adaptee();
    // Without a database nothing can be queued, so the count is 0.
    return database ? database->pendingSetBiasCount() : 0;
}

// Returns before the lookup has run; the result reaches clients as a notification. Without a
// database the request is dropped and no notification follows.
void QJCompassDatabaseVantagedAdapter::getBiasWithMagneticField(QJMotionTypeMagneticField magneticField,
                                                                QJMotionTypeAcceleration acceleration) {
    if (QJCompassDatabase* database = adaptee())
        database->getBias(magneticField, acceleration);
}

QJCompassDatabaseLookup
QJCompassDatabaseVantagedAdapter::syncgetLookupBiasWithMagneticField(QJMotionTypeMagneticField magneticField,
                                                                     QJMotionTypeAcceleration acceleration) {
    // Filled in place by lookupBias through its reference arguments; without a database it goes
    // back with its default values.
    QJCompassDatabaseLookup out;
    if (QJCompassDatabase* database = adaptee())
        out.found = database->lookupBias(magneticField, acceleration, out.bias, out.level, out.noResults);
    return out;
}
