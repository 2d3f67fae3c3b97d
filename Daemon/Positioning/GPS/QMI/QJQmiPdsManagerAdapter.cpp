#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerAdapter.h"

#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"
#include "Platform/Core/PVData.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

QJQmiPdsManagerAdapter::QJQmiPdsManagerAdapter()
    : QJNotifierServiceAdapter(&QJQmiPdsManagerProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJQmiPdsManagerAdapter::~QJQmiPdsManagerAdapter() {
    if (fManager)
        getSilo()->async([manager = std::move(fManager)] {});
}

QJSiloRef QJQmiPdsManagerAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJQmiPdsManagerSilo");
    return silo;
}

void QJQmiPdsManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJQmiPdsManagerAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJQmiPdsManagerAdapter>("QJQmiPdsManagerAdapter"); });
}

void QJQmiPdsManagerAdapter::beginService() {
    if (!fManager)
        fManager = std::make_shared<QJQmiPdsManager>("QmiPds", universe());
    setAdaptedNotifier(fManager.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJQmiPdsManagerAdapter::endService() {
    if (!fManager)
        return;
    fManager->stop();
    fManager->releaseClient();
    fManager->shutdown();
}

QJQmiPdsManager* QJQmiPdsManagerAdapter::adaptee() const {
    return dynamic_cast<QJQmiPdsManager*>(notifier());
}

void QJQmiPdsManagerAdapter::startClient() {
    if (auto* m = adaptee())
        m->start();
}
void QJQmiPdsManagerAdapter::stop() {
    if (auto* m = adaptee())
        m->stop();
}
void QJQmiPdsManagerAdapter::enablePingTimer(bool enable) {
    if (auto* m = adaptee())
        m->enablePingTimer(enable);
}
void QJQmiPdsManagerAdapter::releaseClient() {
    if (auto* m = adaptee())
        m->releaseClient();
}
bool QJQmiPdsManagerAdapter::syncgetIsClientRunning() {
    auto* m = adaptee();
    return m && m->state() == QJQmiPdsManager::Running;
}
bool QJQmiPdsManagerAdapter::syncgetIsGpsServiceEnabled() {
    auto* m = adaptee();
    return m && m->isGpsServiceEnabled();
}
int32_t QJQmiPdsManagerAdapter::syncgetAutoTrackingSessionState() {
    auto* m = adaptee();
    return m ? m->reportedTrackingState() : 0;
}
bool QJQmiPdsManagerAdapter::syncgetIsDpoConfigEnabled() {
    auto* m = adaptee();
    return m && m->lowPowerMode();
}
void QJQmiPdsManagerAdapter::setOkToSleep(bool ok) {
    if (auto* m = adaptee())
        m->okToSleep(ok);
}
void QJQmiPdsManagerAdapter::setGnssDeleteMask(uint32_t gnssMask, uint32_t cellMask) {
    if (auto* m = adaptee())
        m->setGnssDeleteMask(gnssMask, cellMask);
}
void QJQmiPdsManagerAdapter::enableCellDbControl(bool enable) {
    if (auto* m = adaptee())
        m->enableCellDbControl(enable);
}
void QJQmiPdsManagerAdapter::clearGnssData() {
    if (auto* m = adaptee())
        m->clearGnssData();
}
void QJQmiPdsManagerAdapter::sendSetEventReport(uint32_t mask) {
    if (auto* m = adaptee())
        m->sendSetEventReport(mask);
}
void QJQmiPdsManagerAdapter::sendSetGpsServiceState(bool enable) {
    if (auto* m = adaptee())
        m->sendSetGpsServiceState(enable);
}
void QJQmiPdsManagerAdapter::sendSetGpsServiceStateWithMask(bool enable, uint64_t mask) {
    if (auto* m = adaptee())
        m->sendSetGpsServiceState(enable, mask);
}
void QJQmiPdsManagerAdapter::sendCancelOngoingSession() {
    if (auto* m = adaptee())
        m->sendCancelOngoingSession();
}
void QJQmiPdsManagerAdapter::startTrackingSessionWithTimeout(int32_t timeout, int32_t period,
                                                             int32_t accuracy, uint8_t operatingMode) {
    if (auto* m = adaptee())
        m->startTrackingSession(timeout, period, accuracy, operatingMode);
}
void QJQmiPdsManagerAdapter::sendGetGpsServiceVersion() {
    if (auto* m = adaptee())
        m->sendGetGpsServiceVersion();
}
void QJQmiPdsManagerAdapter::setLowPowerMode(bool enable) {
    if (auto* m = adaptee())
        m->setLowPowerMode(enable);
}
void QJQmiPdsManagerAdapter::setDpoStatusReport(bool enable) {
    if (auto* m = adaptee())
        m->setDpoStatusReport(enable);
}
void QJQmiPdsManagerAdapter::allowApBbTimeSync(bool allow) {
    if (auto* m = adaptee())
        m->allowApBbTimeSync(allow);
}
void QJQmiPdsManagerAdapter::sendSetForceReceiverOff(bool off) {
    if (auto* m = adaptee())
        m->sendSetForceReceiverOff(off);
}
void QJQmiPdsManagerAdapter::sendSetTimeTransferConfig(uint8_t config) {
    if (auto* m = adaptee())
        m->sendSetTimeTransferConfig(config);
}
void QJQmiPdsManagerAdapter::sendSetSpoofingReportConfig(uint8_t config) {
    if (auto* m = adaptee())
        m->sendSetSpoofingReportConfig(config);
}
void QJQmiPdsManagerAdapter::sendSetGnssEngineMonitorConfig(bool enable) {
    if (auto* m = adaptee())
        m->sendSetGnssEngineMonitorConfig(enable);
}
void QJQmiPdsManagerAdapter::setUseEnhancedNavConfig(bool enable) {
    if (auto* m = adaptee())
        m->setUseEnhancedNavConfig(enable);
}
void QJQmiPdsManagerAdapter::sendInjectAbsoluteTimeRef(uint64_t utcMs, uint32_t uncertaintyMs,
                                                       uint8_t timeBase, bool force) {
    if (auto* m = adaptee())
        m->sendInjectAbsoluteTimeRef(utcMs, uncertaintyMs, timeBase, force);
}
namespace {
// What both forms of the position carry; the circle's axes stay -1 (no ellipse record), its confidences 68.
QJQmiPdsManager::PositionInjection positionInjection(uint64_t utcMs, double latitude, double longitude,
                                                     double altEllipse, double altSeaLevel, double vertUnc,
                                                     uint8_t horzRel, uint8_t vertRel, int32_t source,
                                                     int32_t altSource, int32_t altLinkage,
                                                     int32_t altUncCoverage) {
    QJQmiPdsManager::PositionInjection position;
    position.timestamp = utcMs;
    position.latitude = latitude;
    position.longitude = longitude;
    position.altEllipse = float(altEllipse);
    position.altSeaLevel = float(altSeaLevel);
    position.vertUnc = float(vertUnc);
    position.horzRel = horzRel;
    position.vertRel = vertRel;
    position.source = source;
    position.altSource = altSource;
    position.altLinkage = altLinkage;
    position.altUncCoverage = altUncCoverage;
    return position;
}
} // namespace

void QJQmiPdsManagerAdapter::sendInjectPositionData(uint64_t utcMs, double latitude, double longitude,
                                                    double altEllipse, double altSeaLevel, double horzUnc,
                                                    double vertUnc, uint8_t horzRel, uint8_t vertRel,
                                                    int32_t source, int32_t altSource, int32_t altLinkage,
                                                    int32_t altUncCoverage) {
    auto* m = adaptee();
    if (!m)
        return;
    auto position = positionInjection(utcMs, latitude, longitude, altEllipse, altSeaLevel, vertUnc, horzRel,
                                      vertRel, source, altSource, altLinkage, altUncCoverage);
    position.horzUnc = float(horzUnc);
    m->sendInjectPositionData(position);
}
// The ellipse is the engine's at 95 %: its circle is sqrt(a^2 + b^2) scaled to the same confidence.
void QJQmiPdsManagerAdapter::sendInjectPositionDataWithEllipse(
    uint64_t utcMs, double latitude, double longitude, double altEllipse, double altSeaLevel,
    double huncSemiMajor, double huncSemiMinor, double huncSemiMajorAz, double vertUnc, uint8_t horzRel,
    uint8_t vertRel, int32_t source, int32_t altSource, int32_t altLinkage, int32_t altUncCoverage) {
    auto* m = adaptee();
    if (!m)
        return;
    auto position = positionInjection(utcMs, latitude, longitude, altEllipse, altSeaLevel, vertUnc, horzRel,
                                      vertRel, source, altSource, altLinkage, altUncCoverage);
    position.semiMajor = float(huncSemiMajor);
    position.semiMinor = float(huncSemiMinor);
    position.semiMajorAzimuth = float(huncSemiMajorAz);
    position.horzUnc =
        QJQmiPdsManager::horizontalUncertaintyOfEllipse(position.semiMajor, position.semiMinor);
    position.horzConf = 95;
    position.vertConf = 68;
    m->sendInjectPositionData(position);
}
void QJQmiPdsManagerAdapter::pushDownloadedXtra(std::string path, bool isForceInjection) {
    if (auto* m = adaptee())
        m->pushDownloadedXtra(path, isForceInjection);
}
void QJQmiPdsManagerAdapter::sendSetSpiStatus(uint8_t status, uint8_t confidence) {
    if (auto* m = adaptee())
        m->sendSetSpiStatus(status, confidence);
}
// The samples' bytes travel with the message; the manager refuses a count they cannot hold.
void QJQmiPdsManagerAdapter::sendInjectSensorData(PVDataRef samples, int32_t type, int32_t reverseSign,
                                                  int32_t numSamples) {
    auto* m = adaptee();
    if (!m)
        return;
    const void* bytes = samples ? samples->bytes() : nullptr;
    const size_t length = samples ? samples->length() : 0;
    m->sendInjectSensorData(type, reverseSign != 0, bytes, length,
                            numSamples < 0 ? 0u : uint32_t(numSamples));
}
void QJQmiPdsManagerAdapter::sendSensorCfgMountState(uint8_t state, uint8_t confidence) {
    if (auto* m = adaptee())
        m->sendSensorCfgMountState(state, confidence);
}
void QJQmiPdsManagerAdapter::sendInjectSignalEnvironment(int32_t type) {
    if (auto* m = adaptee())
        m->sendInjectSignalEnvironment(type);
}
void QJQmiPdsManagerAdapter::applyEmergencyState(int32_t state) {
    if (auto* m = adaptee())
        m->applyEmergencyState(state);
}
void QJQmiPdsManagerAdapter::applyNilrLockoutStatus(bool locked) {
    if (auto* m = adaptee())
        m->applyNilrLockoutStatus(locked);
}
void QJQmiPdsManagerAdapter::applyNilrCoexStatus(bool allowed) {
    if (auto* m = adaptee())
        m->applyNilrCoexStatus(allowed);
}
void QJQmiPdsManagerAdapter::initializeSupl() {
    if (auto* m = adaptee())
        m->initializeSupl();
}
void QJQmiPdsManagerAdapter::sendGetSuplHslpAddress() {
    if (auto* m = adaptee())
        m->sendGetSuplHslpAddress();
}
void QJQmiPdsManagerAdapter::sendSetSuplUdpConfig(uint32_t config) {
    if (auto* m = adaptee())
        m->sendSetSuplUdpConfig(config);
}

void QJQmiPdsManagerAdapter::sendSuplNiResponse(QJQmiClientManager_Type::SuplNiResponse response) {
    if (auto* m = adaptee())
        m->sendSuplNiResponse(response);
}
void QJQmiPdsManagerAdapter::sendSetBlackList(qmi::pds::BlackListSv list) {
    if (auto* m = adaptee())
        m->sendSetBlackList(list);
}
void QJQmiPdsManagerAdapter::applyCarrierBundleLocationSettings(
    QJEmergencyController::LocationSettings settings) {
    if (auto* m = adaptee())
        m->applyCarrierBundleLocationSettings(settings);
}
void QJQmiPdsManagerAdapter::sendSetSuplApnProfiles(QJQmiClientManager_Type::SuplApnProfiles profiles) {
    if (auto* m = adaptee())
        m->sendSetSuplApnProfiles(profiles);
}
void QJQmiPdsManagerAdapter::sendInjectMotionData(QJQmiPdsManager_Type::MotionDataInfo info) {
    if (auto* m = adaptee())
        m->sendInjectMotionData(info);
}
void QJQmiPdsManagerAdapter::sendInjectDirectionOfTravel(QJQmiPdsManager_Type::DirectionOfTravelInfo info) {
    if (auto* m = adaptee())
        m->sendInjectDirectionOfTravel(info);
}
void QJQmiPdsManagerAdapter::sendInjectVehicleData(QJQmiPdsManager_Type::VehicleSensorData data) {
    if (auto* m = adaptee())
        m->sendInjectVehicleData(data);
}
void QJQmiPdsManagerAdapter::sendSetPLOSAssistance(QJQmiPdsManager_Type::PlosAssistance assistance,
                                                   uint64_t timestamp) {
    if (auto* m = adaptee())
        m->sendSetPLOSAssistance(timestamp, assistance.list);
}
void QJQmiPdsManagerAdapter::sendWlanBlankingData(bool wlanBlankingEnable, bool btImdJamStatus,
                                                  int32_t activeChannel, bool simulateImdJam, bool) {
    // The simulated value does not travel on: the manager always receives false.
    if (auto* m = adaptee())
        m->sendWlanBlankingData(wlanBlankingEnable, btImdJamStatus, activeChannel, simulateImdJam, false);
}
void QJQmiPdsManagerAdapter::sendInjectSpeedData(uint32_t timeType, uint64_t timestamp, float speed,
                                                 float speedUncertainty) {
    if (auto* m = adaptee())
        m->sendInjectSpeedData(timeType, timestamp, speed, speedUncertainty);
}
void QJQmiPdsManagerAdapter::sendInjectSpeedInequalityConstraint(uint32_t timeType, uint64_t timestamp,
                                                                 uint32_t validityDuration, float speedMinBound,
                                                                 float speedMaxBound) {
    if (auto* m = adaptee())
        m->sendInjectSpeedInequalityConstraint(timeType, timestamp, validityDuration, speedMinBound,
                                               speedMaxBound);
}
void QJQmiPdsManagerAdapter::sendInjectGNSSMeasurementControl(bool enable, uint32_t duration) {
    if (auto* m = adaptee())
        m->sendInjectGNSSMeasurementControl(enable, duration);
}

// Whether the engine's time-transfer output is on (the configuration last sent asked for pulses).
bool QJQmiPdsManagerAdapter::syncgetIsTimeTransferEnabled() {
    auto* m = adaptee();
    return m && m->timeTransferConfig() == 1;
}
void QJQmiPdsManagerAdapter::sendSetDpoConfig(bool enable) {
    if (auto* m = adaptee())
        m->sendSetDpoConfig(enable);
}

void QJQmiPdsManagerAdapter::doAsyncOnQmiPdsManager(QJQmiPdsManagerBlock block) {
    if (auto* m = adaptee(); m && block)
        block(*m);
}
void QJQmiPdsManagerAdapter::doAsyncOnQmiPdsManagerWithReply(QJQmiPdsManagerBlock block,
                                                             QJReply<void()> reply) {
    doAsyncOnQmiPdsManager(std::move(block));
    if (reply)
        reply();
}
// Runs the block like doAsyncOnQmiPdsManager; the answer is false, as the callers of the sync form expect.
bool QJQmiPdsManagerAdapter::syncgetDoSyncOnQmiPdsManager(QJQmiPdsManagerBlock block) {
    doAsyncOnQmiPdsManager(std::move(block));
    return false;
}
