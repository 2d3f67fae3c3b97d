#pragma once
// QJTimeZoneManager keeps the device's time zone right from its position: it hears locations made for
// other clients and asks for its own through the "TimeZone" system-service provider, looks the zone up
// in the time-zone polygon database and offers it to the platform's time service as the zone of the
// source "Location". A zone found close to the current zone's border, within the fix's accuracy, is held
// unconfirmed until a later fix settles it.
//
// Everything it needs of the daemon and the platform goes through its host (clients' registrations,
// timers, the daemon cache, the time service, the provider's billing retrieval), so the decisions here
// are the whole of its behaviour and run the same under a test's host. All calls on the owning silo.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

class QJTimeZoneDatabase;

class QJTimeZoneManagerHost {
public:
    enum class Timer { Start, ActiveMode, ContinuousLocation, Reachability };

    virtual ~QJTimeZoneManagerHost() = default;

    virtual double now() = 0; // absolute time
    // A daemon setting of the manager ("QJTimeZoneManager.<name>"); nullopt when absent.
    virtual std::optional<double> setting(const char* key) = 0;
    virtual int32_t locationServicesState() = 0;     // 1: enabled
    virtual int32_t timeZoneAuthorizationStatus() = 0; // of the "TimeZone" provider; 3: authorized
    // Bills a location to the "TimeZone" system service; false when the provider failed.
    virtual bool retrieveTimeZoneLocation() = 0;
    // Registrations of the "TimeZone" provider client (location-provider notification numbers), of the
    // location controller client for bystander locations, and of the daemon-status client.
    virtual void setProviderRegistration(int32_t notification, bool registered) = 0;
    virtual void setBystanderRegistration(bool registered) = 0;
    virtual void setDaemonStatusRegistration(int32_t notification, bool registered) = 0;
    // Posts "AutomaticTimeZoneUpdateFailed".
    virtual void postUpdateFailed() = 0;
    // Arms the timer delay seconds ahead; the largest double disarms it.
    virtual void setTimer(Timer timer, double delay) = 0;

    virtual std::optional<std::string> cachedString(const char* key) = 0;
    virtual void setCachedString(const char* key, const std::string& value) = 0;
    virtual void removeCached(const char* key) = 0;
    virtual void storeCache() = 0;

    // Null: no database to ask (every lookup fails).
    virtual QJTimeZoneDatabase* timeZoneDatabase() = 0;

    // The time service; when it is not there the others are never called.
    virtual bool timeServiceAvailable() = 0;
    virtual bool automaticTimeZoneEnabled() = 0;
    virtual bool timeZoneConfirmed() = 0;
    virtual void setLocationSourceAvailable(bool available) = 0;
    virtual void offerTimeZone(const std::string& name) = 0; // from the source "Location"
};

class QJTimeZoneManager {
public:
    enum ContinuousLocationMode : int32_t { kModeNone = 0, kModeActive = 1, kModeActiveWithRetry = 2 };
    static constexpr double kNever = std::numeric_limits<double>::max();

    struct Settings {
        double maximumTimeZoneChangeSpeed = 125;
        double maximumTimeZoneChangeAccuracy = 100000;
        double startDelay = 60;
        double maxLocationDelay = 180;
        int32_t maxFailures = 2;
        double minimumRetryDelay = 60;
        double maximumRetryDelay = 3600;
        double maximumVerifyInterval = 600;
        double maximumCheckInterval = 3600;
        double earlyCheckProportion = 0.75;
        double continuousLocationDuration = 60;
        double reportPreviousTimezoneInterval = 1200;
        double reachabilityRetryInterval = 900;
    };

    // Reads the settings and the stored zone, makes the constructor's registrations and arms the start
    // timer. host must outlive the manager.
    explicit QJTimeZoneManager(QJTimeZoneManagerHost& host);
    ~QJTimeZoneManager();
    QJTimeZoneManager(const QJTimeZoneManager&) = delete;
    QJTimeZoneManager& operator=(const QJTimeZoneManager&) = delete;

    void readSettings();
    void checkStatus();
    void startPassive();
    void startActive();
    void enterActiveMode();
    void exitActiveMode();
    void stop();
    void enterContinuousLocationMode(ContinuousLocationMode mode, bool force);
    void exitContinuousLocationMode();
    void locationFailed(bool exiting);
    // What the service's end does: the stored zone is kept only while the service may run.
    void endService();

    // Inputs.
    void onLocationNotification(int32_t notification, const QJDaemonLocation* location);
    // reachability: the new value of a reachability change; airplaneMode: the flag of airplane mode.
    void onStatusNotification(int32_t notification, int32_t reachability, bool airplaneMode);
    void onLocationServicesStatus();
    void onReset();
    void onTelephonyNotification(const std::string& name);
    void onImmediateCheckNotification();
    void onLocationTimeZoneActiveNotification();
    void onSettingsNotification() { readSettings(); }
    void onStartTimer() { checkStatus(); }
    void onActiveModeTimer();
    void onContinuousLocationTimer();
    void onReachabilityTimer();

    // The decision on one accepted location.
    void handleNewLocation(const QJDaemonLocation& location, bool force);
    bool setTimeZoneIfAppropriate(const std::string& name, const QJDaemonLocation& location);
    bool shouldSetSystemTimeZone(const std::string& name, const QJDaemonLocation& location, double& distance);
    bool setSystemTimeZone(const std::string& name);

    // State, for the service and tests.
    const Settings& settings() const { return fSettings; }
    const std::string& timeZone() const { return fTimeZone; }
    const std::string& unconfirmedTimeZone() const { return fUnconfirmedTimeZone; }
    double borderDistance() const { return fBorderDistance; }
    double unconfirmedBorderDistance() const { return fUnconfirmedBorderDistance; }
    double lastTimeZoneReportTime() const { return fLastTimeZoneReportTime; }
    const QJDaemonLocation& referenceLocation() const { return fReferenceLocation; }
    const QJDaemonLocation& pendingLocation() const { return fPendingLocation; }
    ContinuousLocationMode continuousLocationMode() const { return fContinuousLocationMode; }
    int32_t failureCount() const { return fFailureCount; }
    bool activeMode() const { return fActiveMode; }
    int32_t automaticTimeMode() const { return fAutomaticTimeMode; }

private:
    void resolveAutomaticTimeMode(bool afresh);
    bool lookupAllowed(bool force) const;
    void setProviderRegistered(int32_t notification, bool registered);
    void forgetStoredZone();
    void setTimer(QJTimeZoneManagerHost::Timer timer, const char* name, double delay);
    void setStartTimer(double delay) { setTimer(QJTimeZoneManagerHost::Timer::Start, "start", delay); }
    void setContinuousLocationTimer(double delay) {
        setTimer(QJTimeZoneManagerHost::Timer::ContinuousLocation, "continuous location", delay);
    }
    void setActiveModeTimer(double delay) {
        setTimer(QJTimeZoneManagerHost::Timer::ActiveMode, "active mode", delay);
    }

    QJTimeZoneManagerHost& fHost;
    Settings fSettings;
    double fBorderDistance = -1;
    double fUnconfirmedBorderDistance = -1;
    std::string fTimeZone;
    std::string fUnconfirmedTimeZone;
    double fLastTimeZoneReportTime = 0;
    QJDaemonLocation fReferenceLocation;
    QJDaemonLocation fUnconfirmedLocation;
    QJDaemonLocation fPendingLocation;
    ContinuousLocationMode fContinuousLocationMode = kModeNone;
    int32_t fFailureCount = 0;
    bool fActiveMode = false;
    int32_t fAutomaticTimeMode = -1; // -1 unknown, 1 passive, 2 active
    double fLastReachabilityAttemptTime = -1;
    QJDistanceCalc fDistanceCalc;
    bool fRegisteredForNotification[31] = {};
};
