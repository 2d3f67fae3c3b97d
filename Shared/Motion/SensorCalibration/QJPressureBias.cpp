/*
 * Publishes the pressure bias fit and the inertial fit, and holds the service adapters that run
 * this notifier and the pressure calibration database on silos of their own. The constructor
 * chooses one source for the bias: the factory table, fitted once, or the database, whose fits
 * keep arriving through onDb. Both ways end in publish, which takes the notifier mutex.
 */
#include "Shared/Motion/SensorCalibration/QJPressureBias.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Motion/Notifiers/QJPressure.h"
#include "Shared/Motion/SensorCalibration/QJNonlinearPrtt.h"
#include "Shared/Motion/SensorCalibration/QJPressureCalibrationDatabase.h"
#include "Shared/Motion/SensorCalibration/QJPressureFactoryData.h"
#include "Shared/Motion/SensorCalibration/QJPressureLog.h"

#include <cfloat>
#include <mutex>

// Both flags can be true at once; the constructor then uses the factory table and makes no
// database client.
QJPressureBias::Sources QJPressureBias::Sources::platform() {
    Sources s;
    s.factoryTable = QJPlatformInfo::motionCaps().bit(kFactoryTableBit);
    s.database = QJPlatformInfo::supportsPressureCalibration();
    return s;
}

QJPressureBias::QJPressureBias(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJPressureBias(universe, Sources::platform()) {}

QJPressureBias::QJPressureBias(const std::shared_ptr<QJIntersiloUniverse>& universe, Sources sources)
    : Type::Notifier("QJPressureBias", universe) {
    // The flag chooses the branch, not the outcome of the read: if the table can't be read, no
    // bias is published here and the database is not used instead.
    if (sources.factoryTable) {
        QJNonlinearPrtt::Syscfg table;
        if (QJPressureFactoryData::readFactoryData("pressure", "temp-compensation-table", table)) {
            // Only the reference temperature is taken from this record; the slope comes from the
            // table's own points.
            QJMotionTypePressureBiasFit reference;
            QJPressureCalibrationDatabase::readFactoryData(reference);
            publish(Type::kNotificationBias,
                    QJNonlinearPrtt::computeBiasFit(table, reference.referenceTemperature));
        }
    } else if (sources.database) {
        // The client gets this object as its bare context pointer, so it must not outlive the
        // object.
        fDatabaseClient = QJPressureCalibrationDatabase_Type::Client::create(
            [](int client, const QJPressureCalibrationDatabase_Type::Notification& n,
               const QJPressureCalibrationDatabase_Type::NotificationData& data,
               void* context) { static_cast<QJPressureBias*>(context)->onDb(client, n, data); },
            this, universe);
        fDatabaseClient->registerForNotification(QJPressureCalibrationDatabase_Type::kNotificationBiasFit);
    }
    // The inertial fit doesn't depend on the bias source and is published whenever its factory
    // data can be read.
    QJPressureInertialCompensation::HWRegType sensitivity;
    if (QJPressureFactoryData::readFactoryData("pressure", "pressure-accel-sensitivity", sensitivity))
        publish(Type::kNotificationInertialFit, QJPressureInertialCompensation::inertialFit(sensitivity));
}

QJPressureBias::~QJPressureBias() {
    // The client goes first, while the members its callback would use still exist.
    fDatabaseClient.reset();
}

// Brings the database's fit to the form of the factory table's fit. The coefficient is scaled by
// 1000 and the offset is taken from the scaled value: 0.002 with a reference of 25 gives a slope
// of 2 and an offset of 50.
QJPressureBias_Type::PressureBiasFit QJPressureBias::fitFromDatabase(const QJMotionTypePressureBiasFit& fit) {
    Type::PressureBiasFit out;
    out.messageType = Type::kBiasFitMessageType;
    out.fMedianTemperatureOffsetCoefficient = fit.temperatureOffsetCoefficient * 1000.0f;
    out.fMedToc_FactoryTemp = out.fMedianTemperatureOffsetCoefficient * fit.referenceTemperature;
    // Unlike the table's fit, which ends at 60 degrees, this one has no practical upper
    // temperature.
    out.fMaxTemp = FLT_MAX;
    return out;
}

void QJPressureBias::onDb(int, const QJPressureCalibrationDatabase_Type::Notification& n,
                          const QJPressureCalibrationDatabase_Type::NotificationData& data) {
    universe()->silo()->assertInside();
    QJCallbackProfilerSetName("QJ: QJPressureBias::onDb");
    PVTraceActivity activity("QJ: QJPressureBias::onDb");
    // The bias fit is the only notification registered for, so anything else is logged and dropped
    // before its data is read as a fit.
    if (n != QJPressureCalibrationDatabase_Type::kNotificationBiasFit) {
        QJ_PRESSURE_ERROR("Unexpected notification from pressure db.notification,%d", int(n));
        return;
    }
    publish(Type::kNotificationBias, fitFromDatabase(data));
}

void QJPressureBias::publish(Type::Notification n, const Type::NotificationData& data) {
    MutexLock lock(mutex());
    notifyClientsWithData(n, data, true);
}

// Only the bias has a name; other notifications, the inertial fit included, appear as their
// number.
std::string QJPressureBias::notificationName(Type::Notification n) {
    return n == Type::kNotificationBias ? "Bias" : std::to_string(int(n));
}

// ---- service objects ----

QJPressureBiasAdapter::QJPressureBiasAdapter() = default;

// The notifier is handed to its silo instead of being destroyed on the calling thread. The block's
// body is empty because its capture does the work: the notifier goes when the block is released. A
// shared_ptr is used because a unique_ptr would make the lambda impossible to copy.
QJPressureBiasAdapter::~QJPressureBiasAdapter() {
    if (fBias)
        getSilo()->async([bias = std::shared_ptr<QJPressureBias>(std::move(fBias))] {});
}

// The static makes one silo on the first call, shared by all adapters of this class.
QJSiloRef QJPressureBiasAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJPressureBiasSilo");
    return silo;
}

// Repeated calls are harmless: the class is registered once per process.
void QJPressureBiasAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJPressureBiasAdapter>("QJPressureBiasAdapter"); });
}

// An existing notifier is reused, so beginning again doesn't run the constructor and its factory
// reads a second time.
void QJPressureBiasAdapter::beginService() {
    if (!fBias)
        fBias = std::make_unique<QJPressureBias>(universe());
    setAdaptedNotifier(fBias.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

// Shuts the notifier down but keeps the object; its release is left to the destructor.
void QJPressureBiasAdapter::endService() {
    if (fBias)
        fBias->shutdown();
}

QJPressureCalibrationDatabaseAdapter::QJPressureCalibrationDatabaseAdapter()
    : QJNotifierServiceAdapter(&QJPressureCalibrationDatabaseProtocol::protocolDescriptor(),
                               &QJPressureCalibrationDatabaseClientProtocol::protocolDescriptor()) {}

bool QJPressureCalibrationDatabaseAdapter::isSupported() {
    // The platform's answer first: asking for the barometer makes it.
    return QJPlatformInfo::supportsPressureCalibration() && QJPressure::instance() != nullptr;
}

QJSiloRef QJPressureCalibrationDatabaseAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJPressureCalibrationDatabaseSilo");
    return silo;
}

void QJPressureCalibrationDatabaseAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJPressureCalibrationDatabaseAdapter>("QJPressureCalibrationDatabaseAdapter");
    });
}

// The database comes from its own instance function and is not owned by this adapter, which
// therefore has no destructor work for it.
void QJPressureCalibrationDatabaseAdapter::beginService() {
    setAdaptedNotifier(QJPressureCalibrationDatabase::instance(universe()));
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJPressureCalibrationDatabaseAdapter::endService() {
    if (auto* db = QJPressureCalibrationDatabase::instance(universe()))
        db->shutdown();
}

// Gives null when no notifier is set or when it is of another type, so blocks passed to the
// methods below must be ready for a null database.
QJPressureCalibrationDatabase* QJPressureCalibrationDatabaseAdapter::adaptee() const {
    return dynamic_cast<QJPressureCalibrationDatabase*>(notifier());
}

// Runs the block directly, before returning, on whatever thread the call came in; an empty block
// is ignored.
void QJPressureCalibrationDatabaseAdapter::doAsyncOnPressureCalibrationDatabase(QJPressureCalibrationDatabaseBlock block) {
    if (block)
        block(adaptee());
}

// The reply follows the finished block, and is sent even when the block was empty.
void QJPressureCalibrationDatabaseAdapter::doAsyncOnPressureCalibrationDatabaseWithReply(QJPressureCalibrationDatabaseBlock block,
                                                            QJReply<void()> reply) {
    doAsyncOnPressureCalibrationDatabase(std::move(block));
    if (reply)
        reply();
}

// The block has finished when this returns. The result is false in every case and says nothing
// about what the block did.
bool QJPressureCalibrationDatabaseAdapter::syncgetDoSyncOnPressureCalibrationDatabase(QJPressureCalibrationDatabaseBlock block) {
    doAsyncOnPressureCalibrationDatabase(std::move(block));
    return false;
}
