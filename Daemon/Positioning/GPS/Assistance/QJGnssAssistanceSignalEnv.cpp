/*
 * Forwards the provider's signal-environment type to the GNSS engine through a callback.
 * Notifications enter through the trampoline, which drops them unless the feeder is started, and a
 * changed type is stored and then injected. Epochs repeat the stored type once the refresh
 * interval has passed. Both paths end in inject(), where the airborne flag can hold the type back.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceSignalEnv.h"

#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceState.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderTypes.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"

namespace {
constexpr double kSignalEnvRefreshInterval = 60.0; // s

void sigEnvTrampoline(int, const QJSignalEnvironmentProvider_Type::Notification& n,
                      const QJSignalEnvironmentProvider_Type::NotificationData& data, void* context) {
    auto* self = static_cast<QJGnssAssistanceSignalEnv*>(context);
    QJNotificationEntry entry("QJGnssAssistanceSignalEnv::onSigEnvNotification", *self->universe()->silo(),
                              self);
    // A delivery queued before stop: taking it would tell the stopped engine, and keep the type the next
    // start must inject when the provider hands it its kept value.
    if (!self->isRegistered())
        return;
    self->onSigEnvNotification(n, data.signalEnvironment);
}
} // namespace

std::unique_ptr<QJGnssAssistanceSignalEnv>
QJGnssAssistanceSignalEnv::create(std::shared_ptr<QJIntersiloUniverse> universe,
                                  QJGnssAssistanceSignalEnvCallback callback) {
    int enabled = 1;
    QJDaemonSettings::instance()->getExact("GpsSignalEnvironmentAiding", enabled);
    SATD_LOG("QJSE,GpsSignalEnvironmentAiding,%{public}d", enabled);
    if (enabled != 1)
        return nullptr;
    return std::make_unique<QJGnssAssistanceSignalEnv>(std::move(universe), std::move(callback));
}

QJGnssAssistanceSignalEnv::QJGnssAssistanceSignalEnv(std::shared_ptr<QJIntersiloUniverse> universe,
                                                     QJGnssAssistanceSignalEnvCallback callback)
    : fUniverse(std::move(universe)), fAssistanceSigEnvCallback(std::move(callback)) {
    SATD_LOG("QJSE,initializing");
    // inject() calls the callback without a check, and calling an empty std::function throws.
    PV_ASSERT(fAssistanceSigEnvCallback && "QJSE,Assertion failed");
    // A universe without services (tests) has no provider to listen to.
    if (fUniverse && !fUniverse->isIsolated())
        fClient = QJSignalEnvironmentProvider_Type::Client::create(&sigEnvTrampoline, this, fUniverse);
}

// The client was given a raw pointer to this object as its context, so the registration must not
// outlive it.
QJGnssAssistanceSignalEnv::~QJGnssAssistanceSignalEnv() {
    if (fRegistered && fClient)
        fClient->unregisterForNotification(QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment);
}

// fRegistered is set even without a client, so it means "started", also in an isolated universe. A
// second start does not register again.
void QJGnssAssistanceSignalEnv::start() {
    SATD_LOG("QJSE,QJGnssAssistanceSignalEnv,start");
    if (!fRegistered && fClient)
        fClient->registerForNotification(QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment);
    fRegistered = true;
}

void QJGnssAssistanceSignalEnv::stop() {
    SATD_LOG("QJSE,QJGnssAssistanceSignalEnv,stop");
    if (fRegistered && fClient)
        fClient->unregisterForNotification(QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment);
    fRegistered = false;
    // Forgetting the type makes the next start inject again. If type 2 was held and the provider
    // reports 2 after a restart, it differs from 0 and goes out; with 2 still held it would be
    // taken as unchanged.
    fSignalEnvironment = 0;
}

// Only the arrival of an epoch matters here, not its content. After an injection at 100 s, the
// first epoch later than 160 s repeats it. In flight inject() leaves fLastInjectionTime alone, so
// an overdue refresh goes out on the first epoch after landing.
void QJGnssAssistanceSignalEnv::feedPerEpoch(const GNSS::PerEpochData&) {
    if (QJCommonGetMachContinuousTimeSeconds() - fLastInjectionTime > kSignalEnvRefreshInterval) {
        SATD_LOG("QJSE,refresh,updateRefTime");
        inject();
    }
}

// Landing injects nothing by itself. A type that changed in flight is already stored and waits for
// the next overdue refresh or a further change.
void QJGnssAssistanceSignalEnv::feedAirborneActivity(bool airborne) {
    fIsAirborne = airborne;
    SATD_LOG_INFO("QJSE,fIsAirborne,%{public}d", airborne);
}

void QJGnssAssistanceSignalEnv::fillAssistanceState(QJGnssAssistanceSentState& state) const {
    state.signalEnvironment = fSignalEnvironment;
}

void QJGnssAssistanceSignalEnv::onSigEnvNotification(
    int notification, QJSignalEnvironmentProvider_Type::SignalEnvironmentType type) {
    if (notification != QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment)
        return;
    SATD_LOG("QJSE,priorSignalEnvironment,%{public}d,newSignalEnvironment,%{public}d", fSignalEnvironment,
             int(type));
    if (int32_t(type) == fSignalEnvironment)
        return;
    // Stored before inject(), which reads the member, and stored in flight as well, so that
    // fillAssistanceState() stays current.
    fSignalEnvironment = int32_t(type);
    inject();
}

void QJGnssAssistanceSignalEnv::inject() {
    if (fIsAirborne)
        return;
    // Any injection restarts the refresh interval, including one caused by a change of type.
    fLastInjectionTime = QJCommonGetMachContinuousTimeSeconds();
    fAssistanceSigEnvCallback(QJSignalEnvironmentProvider_Type::SignalEnvironmentType(fSignalEnvironment));
    if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
        QJP::LogEntry::PublicData::SignalEnvironment record;
        QJGnssAssistanceConvertSignalEnvironmentToProtobuf(fSignalEnvironment, &record);
        log.logSignalEnvironment(record);
    }
}
