#pragma once
// What the trace-style collectors (trace and indoor) share: their settings, the receiver of the sensor
// samples their External delivers, and the External itself (step counts, barometer, compass, the clients
// using location, the sensor clock). Everything runs on the harvester's silo.
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <cstdint>
#include <string>
#include <vector>

class QJNameValuePair;

class QJTraceHarvestInterface {
public:
    class Settings {
    public:
        virtual ~Settings() = default;
        virtual int getMaxCacheCount() const = 0;
        virtual int getMaxEvents() const = 0;
        virtual double getMinGapTime() const = 0;
        virtual double getMaxGapTime() const = 0;
        virtual double getMinWifiTimespan() const = 0;
        virtual double getTargetCompassUpdateInterval() const = 0;
        virtual double getTraceDuration() const = 0;
        virtual double getTraceFuzzInterval() const = 0;
        // A missing key leaves its field as it is; nothing is reset first.
        virtual void loadFromDaemonSettings(const QJNameValuePair& settings) = 0;
        virtual void loadFromHarvestRules(const QJNameValuePair& rules) = 0;
    };

    class Receiver {
    public:
        virtual ~Receiver() = default;
        virtual void onCompass(const QJCompass_Type::Sample& sample) = 0;
        virtual void onPressure(const QJPressure::Sample& sample) = 0;
        virtual void onStepCountNotification(const QJStepCountNotifier_Type::Notification& notification,
                                             const QJStepCountNotifier_Type::NotificationData& data) = 0;
    };

    class External {
    public:
        virtual ~External() = default;
        virtual void setupClients(Receiver* receiver) = 0;
        virtual void teardownClients() = 0;
        virtual void loadSettings(Settings& settings) = 0;
        // The keys of the clients using location (an application's is its bundle identifier).
        virtual std::vector<std::string> getLocationClientKeys() = 0;
        virtual void registerForStepCountNotification(int notification) = 0;
        virtual void unregisterForStepCountNotification(int notification) = 0;
        virtual void startPressureUpdates(int notification) = 0;
        virtual void stopPressureUpdates(int notification) = 0;
        virtual void startCompassUpdates(int notification) = 0;
        virtual void stopCompassUpdates(int notification) = 0;
        // A sensor (monotonic) time in absolute seconds.
        virtual double convertMachTimeToAbsoluteTime(double machTime) = 0;
    };
};

// The settings of a trace-style collector: the fields, their defaults and the daemon-setting keys are
// its own; the harvest-rule keys are common.
class QJTraceHarvestSettings : public QJTraceHarvestInterface::Settings {
public:
    struct Keys {
        const char* maxCacheCount;
        const char* maxEvents;
        const char* minGapTime;
        const char* maxGapTime;
        const char* minWifiTimespan;
        const char* traceDuration;
        const char* targetCompassUpdateInterval;
        const char* traceFuzzInterval;
    };
    QJTraceHarvestSettings(const Keys& daemonKeys, double defaultFuzzInterval);

    int getMaxCacheCount() const override { return maxCacheCount; }
    int getMaxEvents() const override { return maxEvents; }
    double getMinGapTime() const override { return minGapTime; }
    double getMaxGapTime() const override { return maxGapTime; }
    double getMinWifiTimespan() const override { return minWifiTimespan; }
    double getTargetCompassUpdateInterval() const override { return targetCompassUpdateInterval; }
    double getTraceDuration() const override { return traceDuration; }
    double getTraceFuzzInterval() const override { return traceFuzzInterval; }
    void loadFromDaemonSettings(const QJNameValuePair& settings) override;
    void loadFromHarvestRules(const QJNameValuePair& rules) override;

    // The fuzz interval divides every trace start (fmod): 0 or not a number would turn every time stamp
    // into not-a-number, so such a value is refused (logged) for the default; a negative one counts as
    // its magnitude.
    static double checkedFuzzInterval(double value, double defaultValue);

    int32_t maxCacheCount = 1000;
    int32_t maxEvents = 25000;
    double minGapTime = 3600;
    double maxGapTime = 7200;
    double minWifiTimespan = 6;
    double traceDuration = 600;
    double targetCompassUpdateInterval = 1;
    double traceFuzzInterval;

private:
    void load(const QJNameValuePair& from, const Keys& keys);
    Keys fDaemonKeys;
    double fDefaultFuzzInterval;
};
