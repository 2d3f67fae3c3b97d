/*
 * Connects a stride calibrator to the daemon's location, odometer, motion and companion services.
 * Setup creates one client per service, each with a static callback that gets the wiring back as
 * its context and forwards to the calibrator. Only authorization and the platform's session or
 * motion source are registered there; the other streams wait for their setters. Teardown drops the
 * clients and clears the calibrator pointer, after which callbacks forward nothing. The stream
 * setters have no effect before setup, because their clients are still null.
 */
#include "Daemon/Motion/StrideCalibration/JXStrideCalibratorWiring.h"

#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationLog.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProvider.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderProtocol.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

// The accuracy assertion is taken and released under this name, so the calls in setLocationUpdates
// and teardown must keep using the same one.
constexpr const char* kClientName = "QJStepCountNotifier";

// Has the same name as the nested interface it implements. The unnamed namespace keeps it local,
// so other code reaches it only through the factory at the end.
class Wiring : public JXStrideCalibrator::Wiring {
public:
    // Only stores the universe; no client exists until setup.
    explicit Wiring(std::shared_ptr<QJIntersiloUniverse> universe) : fUniverse(std::move(universe)) {}
    // Inside a destructor the virtual call resolves to this class's own teardown. It returns at
    // once if teardown has already run.
    ~Wiring() override { teardown(); }

    void setup(JXStrideCalibrator& calibrator) override {
        // Makes setup repeatable: clients of an earlier setup go before new ones are made. On a
        // first call it returns immediately.
        teardown();
        // Set before any client exists, because a callback that finds this pointer null drops its
        // notification.
        fCalibrator = &calibrator;
        fCompanionClient = QJCompanionNotifier_Type::Client::create(&onCompanion, this, fUniverse);
        fOdometerClient = QJOdometerNotifier_Type::Client::create(&onOdometer, this, fUniverse);
        fServiceLocationProvider =
            std::make_shared<QJServiceLocationProvider>("MotionCalibration", fUniverse);
        // Built from a reference to the provider, which is why teardown resets this client before
        // the provider. It shares onLocation with the streaming client below, so the calibrator
        // can tell their notifications apart only by number.
        fServiceLocationClient = QJServiceLocationProvider_Type::Client::create(*fServiceLocationProvider,
                                                                                fUniverse, &onLocation, this);
        fServiceLocationClient->registerForNotification(
            QJLocationProvider_Type::kNotificationServiceAuthorization);
        fStreamingAwareLocationClient =
            QJStreamingAwareLocationProvider_Type::Client::create(&onLocation, this, fUniverse);
        // Without a vendor both proxies stay null: location updates then run without the accuracy
        // assertion, and authorizationFromCache returns its fallback.
        if (auto vendor = fUniverse->vendor()) {
            fStreamingAwareProxy = vendor->proxyForService<QJStreamingAwareLocationProviderProtocol>(
                "QJStreamingAwareLocationProvider");
            fClientAuthorizationCache =
                vendor->proxyForService<QJClientAuthorizationCacheProtocol>("QJClientAuthorizationCache");
        }
        // Only one branch runs, so either the motion state client or the mediator client exists,
        // never both. The companion client exists in both cases, but connection updates are
        // registered only here.
        if (QJPlatformInfo::isWatchCompanion()) {
            // Opportunistic runs: the activity classifier's state and the paired watch's connection.
            fMotionStateClient = QJMotionState_Type::Client::create(&onMotionState, this, fUniverse);
            fMotionStateClient->registerForNotification(QJMotionState_Type::kNotificationContext);
            fCompanionClient->registerForNotification(
                QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
        } else {
            fMediatorClient = QJMotionStateMediator_Type::Client::create(&onMediator, this, fUniverse);
            fMediatorClient->registerForNotification(QJMotionStateMediator_Type::kNotificationMotionOverride);
        }
    }

    void teardown() override {
        if (!fCalibrator)
            return;
        // Must come before the proxy is reset below, since the release goes through it.
        if (fStreamingAwareProxy)
            fStreamingAwareProxy->releaseAccuracyEnablementAssertionForClient(kClientName);
        fMediatorClient.reset();
        fMotionStateClient.reset();
        fStreamingAwareLocationClient.reset();
        fServiceLocationClient.reset();
        fServiceLocationProvider.reset();
        fOdometerClient.reset();
        fCompanionClient.reset();
        fStreamingAwareProxy.reset();
        fClientAuthorizationCache.reset();
        // A null pointer marks the wiring as not set up: callbacks stop forwarding and another
        // teardown does nothing.
        fCalibrator = nullptr;
    }

    void setLeechingLocation(bool on) override {
        setRegistration(fStreamingAwareLocationClient.get(),
                        QJLocationProvider_Type::kNotificationLocationLeech, on);
    }
    void setLocationUpdates(bool on) override {
        // Checked before the flag is touched, so a request made before setup is not remembered and
        // the same request still takes effect later.
        if (!fStreamingAwareLocationClient)
            return;
        // Drops repeats: two calls with true take one assertion and make one registration.
        if (on == fLocationUpdates)
            return;
        fLocationUpdates = on;
        if (on) {
            // The assertion is taken before registering and released after unregistering, so it
            // covers the whole time the stream is on.
            if (fStreamingAwareProxy)
                fStreamingAwareProxy->takeAccuracyEnablementAssertionForClientWithDesiredAccuracy(kClientName,
                                                                                                  -1);
            fStreamingAwareLocationClient->registerForNotification(
                QJLocationProvider_Type::kNotificationLocation);
        } else {
            fStreamingAwareLocationClient->unregisterForNotification(
                QJLocationProvider_Type::kNotificationLocation);
            if (fStreamingAwareProxy)
                fStreamingAwareProxy->releaseAccuracyEnablementAssertionForClient(kClientName);
        }
    }
    // The calibrator's GPS odometer streams are the notifier's cycling notifications. These two
    // and the two elevation streams share one client and all arrive in onOdometer.
    void setGpsOdometerSpectatorUpdates(bool on) override {
        setOdometer(QJOdometerNotifier_Type::kNotificationCyclingSpectator, on);
    }
    void setGpsOdometerUpdates(bool on) override {
        setOdometer(QJOdometerNotifier_Type::kNotificationCycling, on);
    }
    void setElevationSpectatorUpdates(bool on) override {
        setOdometer(QJOdometerNotifier_Type::kNotificationElevationSpectator, on);
    }
    void setElevationUpdates(bool on) override {
        setOdometer(QJOdometerNotifier_Type::kNotificationElevation, on);
    }
    void tickleArrow() override {
        if (fServiceLocationProvider)
            fServiceLocationProvider->markAsHavingReceivedLocation();
    }
    // Only the exact result 1 counts as enabled.
    bool locationServicesEnabled() override { return QJCommonGetLocationServicesEnabled() == 1; }
    int32_t authorizationFromCache() override {
        // Asks about the motion calibration bundle, not kClientName. With no cache the answer is
        // 4, which callers read as not authorized because only 0 means authorized.
        return fClientAuthorizationCache
                   ? fClientAuthorizationCache->syncgetAuthorizationOfClientForServiceMask(
                         QJClientKeyForPlatformBundle(kQJMotionCalibrationBundlePath), 0)
                   : 4;
    }
    // On the watch: registering for companion notification 0 with the session carries it to the phone;
    // unregistering withdraws it.
    void setCompanionSessionRegistration(bool on, int32_t session) override {
        fCompanionSession = on ? session : 0;
        if (!fCompanionClient)
            return;
        // With on true and session 2 the registration carries 2; with on false the session
        // argument plays no part in unregistering.
        if (on)
            fCompanionClient->registerForNotification(QJCompanionNotifier_Type::kNotificationSessionOverride,
                                                      QJCompanionNotifier_Type::RegistrationInfo{session});
        else
            fCompanionClient->unregisterForNotification(
                QJCompanionNotifier_Type::kNotificationSessionOverride);
    }

private:
    // Templated because each service has its own client and notification types. A null client is
    // ignored, and no state is kept, so unlike setLocationUpdates a repeated call reaches the
    // client again.
    template <typename C, typename N> static void setRegistration(C* client, N n, bool on) {
        if (!client)
            return;
        if (on)
            client->registerForNotification(n);
        else
            client->unregisterForNotification(n);
    }
    void setOdometer(int32_t n, bool on) { setRegistration(fOdometerClient.get(), n, on); }

    static void onCompanion(int, const QJCompanionNotifier_Type::Notification& n,
                            const QJCompanionNotifier_Type::NotificationData& d, void* context) {
        auto* self = static_cast<Wiring*>(context);
        if (!self->fCalibrator)
            return;
        // Any nonzero connected value is passed on as true. Other notifications are logged and go
        // no further.
        if (n == QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate)
            self->fCalibrator->onCompanionConnection(d.connected != 0);
        else
            PVLOG_DEFAULT(strideCalibrationLog(), "#Warning Received unhandled notification, %d", int(n));
    }
    static void onOdometer(int, const int32_t& n, const QJOdometerNotifier_Type::NotificationData& d,
                           void* context) {
        auto* self = static_cast<Wiring*>(context);
        // Both parts of the data are passed whichever stream fired, with n to tell them apart.
        if (self->fCalibrator)
            self->fCalibrator->onOdometerNotification(n, d.odometer, d.elevation);
    }
    static void onLocation(int, const QJLocationProvider_Type::Notification& n,
                           const QJLocationProvider_Type::NotificationData& d, void* context) {
        auto* self = static_cast<Wiring*>(context);
        if (self->fCalibrator)
            self->fCalibrator->onLocationNotification(int32_t(n), d);
    }
    static void onMotionState(int, const QJMotionState_Type::Notification& n,
                              const QJMotionState_Type::NotificationData& d, void* context) {
        auto* self = static_cast<Wiring*>(context);
        if (self->fCalibrator)
            self->fCalibrator->onMotionStateNotification(n, d);
    }
    static void onMediator(int, const QJMotionStateMediator_Type::Notification& n,
                           const QJMotionStateMediator_Type::NotificationData& d, void* context) {
        auto* self = static_cast<Wiring*>(context);
        // Other mediator notifications are dropped without a log line.
        if (!self->fCalibrator || n != QJMotionStateMediator_Type::kNotificationMotionOverride)
            return;
        const QJMotionStateMediator_Type::MotionOverride& o = d.motionOverride;
        // The session metrics query the step history on the wall clock: the activity's start time is
        // that of the latest motion state (its timestamp is the monotonic arrival, and 0 in an
        // override's own activity). Before any motion state there is none: the override is now.
        const double time = o.activity.startTime > 0 ? o.activity.startTime : PVAbsoluteTimeGetCurrent();
        // The override's state becomes the action and its workoutType the session type. For
        // example, state 1, workoutType 2 and startTime 0 start session type 2 at the current
        // time.
        self->fCalibrator->onMotionOverride(o.state, int32_t(o.activity.type), o.workoutType, time);
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    // Not owned: the calibrator owns its wiring, and this points back to it between setup and
    // teardown.
    JXStrideCalibrator* fCalibrator = nullptr;
    std::unique_ptr<QJCompanionNotifier_Type::Client> fCompanionClient;
    std::unique_ptr<QJOdometerNotifier_Type::Client> fOdometerClient;
    std::shared_ptr<QJServiceLocationProvider> fServiceLocationProvider;
    std::unique_ptr<QJServiceLocationProvider_Type::Client> fServiceLocationClient;
    std::unique_ptr<QJStreamingAwareLocationProvider_Type::Client> fStreamingAwareLocationClient;
    std::shared_ptr<QJStreamingAwareLocationProviderProtocol> fStreamingAwareProxy;
    std::shared_ptr<QJClientAuthorizationCacheProtocol> fClientAuthorizationCache;
    std::unique_ptr<QJMotionStateMediator_Type::Client> fMediatorClient;
    std::unique_ptr<QJMotionState_Type::Client> fMotionStateClient;
    // The last request setLocationUpdates acted on, kept to recognise repeats.
    bool fLocationUpdates = false;
    int32_t fCompanionSession = 0;
};

} // namespace

// The result is not yet connected; setup must be called with the calibrator before any
// notification flows.
std::unique_ptr<JXStrideCalibrator::Wiring>
JXStrideCalibratorMakeWiring(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_unique<Wiring>(universe);
}
