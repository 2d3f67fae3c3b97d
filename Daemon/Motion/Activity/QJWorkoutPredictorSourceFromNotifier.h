#pragma once
// QJWorkoutPredictorSourceFromNotifier<T>: a workout-predictor input buffer fed by a notifier service. It
// registers with its notifier only while it is active (enable: the spectator notification first where
// the stream has one, then the main one; disable in the same order), so that the notifier's work runs
// only while the predictor reads the stream. Creating the client registers nothing.
//
// On the motion-state mediator's silo: the client delivers there and the callback asserts it.
#include "Daemon/Motion/Activity/QJWorkoutPredictorSourceBuffer.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldNotifier_Type.h"
#include "Daemon/Motion/Odometer/QJOdometerNotifier_Type.h"
#include "Daemon/Motion/Swimming/QJSwimNotifier_Type.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Shared/Intersilo/QJSilo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// The registrations a source makes with its notifier, behind a face of its own so that the source can be
// driven by a double.
class QJWorkoutPredictorSourceClient {
public:
    virtual ~QJWorkoutPredictorSourceClient() = default;
    virtual void registerForNotification(int32_t notification) = 0;
    virtual void unregisterForNotification(int32_t notification) = 0;
};
// Makes the client of the source with the given log name (tests); null: the real notifier client.
using QJWorkoutPredictorSourceClientFactory =
    std::function<std::unique_ptr<QJWorkoutPredictorSourceClient>(const std::string& logName)>;

// Which notifier feeds T: its type, the source's log name, its main and (or -1) spectator notification,
// the numbers it takes entries from, and where the entry sits in the notifier's record.
template <class T> struct QJWorkoutPredictorNotifierSource;

template <> struct QJWorkoutPredictorNotifierSource<QJElevationChangeEntry> {
    using Type = QJOdometerNotifier_Type;
    static constexpr const char* kLogName = "Elevation";
    static constexpr int32_t kMain = Type::kNotificationElevation;
    static constexpr int32_t kSpectator = Type::kNotificationElevationSpectator;
    static constexpr int32_t kAlsoAccepted = kSpectator;
    static const QJElevationChangeEntry& entryOf(const Type::NotificationData& d) { return d.elevation; }
};
template <> struct QJWorkoutPredictorNotifierSource<QJMarigoldData> {
    using Type = QJMarigoldNotifier_Type;
    static constexpr const char* kLogName = "HeartRate";
    static constexpr int32_t kMain = Type::kNotificationRawActive;
    static constexpr int32_t kSpectator = -1;
    static constexpr int32_t kAlsoAccepted = -1;
    static const QJMarigoldData& entryOf(const Type::NotificationData& d) { return d.marigold; }
};
template <> struct QJWorkoutPredictorNotifierSource<QJOdometerEntry> {
    using Type = QJOdometerNotifier_Type;
    static constexpr const char* kLogName = "Odometer";
    static constexpr int32_t kMain = Type::kNotificationCycling;
    static constexpr int32_t kSpectator = Type::kNotificationCyclingSpectator;
    static constexpr int32_t kAlsoAccepted = kSpectator;
    static const QJOdometerEntry& entryOf(const Type::NotificationData& d) { return d.odometer; }
};
template <> struct QJWorkoutPredictorNotifierSource<QJStepCountEntry> {
    using Type = QJStepCountNotifier_Type;
    static constexpr const char* kLogName = "StepCount";
    static constexpr int32_t kMain = Type::kNotificationStepCountEntry;
    static constexpr int32_t kSpectator = -1;
    static constexpr int32_t kAlsoAccepted = -1;
    static const QJStepCountEntry& entryOf(const Type::NotificationData& d) { return d.entry; }
};
template <> struct QJWorkoutPredictorNotifierSource<QJExtendedStepCountEntry> {
    using Type = QJStepCountNotifier_Type;
    static constexpr const char* kLogName = "ExtendedStepCount";
    static constexpr int32_t kMain = Type::kNotificationExtendedStepCountEntry;
    static constexpr int32_t kSpectator = -1;
    static constexpr int32_t kAlsoAccepted = -1;
    static const QJExtendedStepCountEntry& entryOf(const Type::NotificationData& d) { return d.extended; }
};
template <> struct QJWorkoutPredictorNotifierSource<QJSwimEntry> {
    using Type = QJSwimNotifier_Type;
    static constexpr const char* kLogName = "Swim";
    static constexpr int32_t kMain = Type::kNotificationSwimEntry;
    static constexpr int32_t kSpectator = -1;
    static constexpr int32_t kAlsoAccepted = -1;
    static const QJSwimEntry& entryOf(const Type::NotificationData& d) { return d.entry; }
};

namespace QJWorkoutPredictorSourceLog {
enum class Registration { kEnableMessage, kActivate, kDisableMessage, kDeactivate };
// "enable message src %s", "activate src %s", "disable message src %s", "deactivate src %s".
void line(Registration what, const char* logName);
} // namespace QJWorkoutPredictorSourceLog

template <class T> class QJWorkoutPredictorSourceFromNotifier : public QJWorkoutPredictorSourceBuffer<T> {
public:
    using Source = QJWorkoutPredictorNotifierSource<T>;
    using Type = typename Source::Type;
    using NotificationData = typename Type::NotificationData;

    QJWorkoutPredictorSourceFromNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                         double latestWindow, double retention,
                                         const QJWorkoutPredictorSourceClientFactory& factory = {})
        : QJWorkoutPredictorSourceBuffer<T>(latestWindow, retention), fSilo(universe->silo()) {
        if (factory)
            fClient = factory(Source::kLogName);
        else
            fClient = std::make_unique<NotifierClient>(Type::Client::create(&callback, this, universe));
    }

    bool enable() const override {
        if constexpr (Source::kSpectator != -1) {
            QJWorkoutPredictorSourceLog::line(QJWorkoutPredictorSourceLog::Registration::kEnableMessage,
                                              Source::kLogName);
            fClient->registerForNotification(Source::kSpectator);
        }
        QJWorkoutPredictorSourceLog::line(QJWorkoutPredictorSourceLog::Registration::kActivate,
                                          Source::kLogName);
        fClient->registerForNotification(Source::kMain);
        return true;
    }
    bool disable() const override {
        if constexpr (Source::kSpectator != -1) {
            QJWorkoutPredictorSourceLog::line(QJWorkoutPredictorSourceLog::Registration::kDisableMessage,
                                              Source::kLogName);
            fClient->unregisterForNotification(Source::kSpectator);
        }
        QJWorkoutPredictorSourceLog::line(QJWorkoutPredictorSourceLog::Registration::kDeactivate,
                                          Source::kLogName);
        fClient->unregisterForNotification(Source::kMain);
        return true;
    }

    // The notifier's delivery: entries of the accepted numbers are added, the rest ignored.
    virtual void onNotification(int32_t notification, const NotificationData& data) {
        if (notification == Source::kMain || notification == Source::kAlsoAccepted)
            this->add(Source::entryOf(data));
    }

private:
    class NotifierClient final : public QJWorkoutPredictorSourceClient {
    public:
        explicit NotifierClient(std::unique_ptr<typename Type::Client> client) : fClient(std::move(client)) {}
        void registerForNotification(int32_t n) override {
            fClient->registerForNotification(static_cast<typename Type::Notification>(n));
        }
        void unregisterForNotification(int32_t n) override {
            fClient->unregisterForNotification(static_cast<typename Type::Notification>(n));
        }

    private:
        std::unique_ptr<typename Type::Client> fClient;
    };

    static void callback(int, const typename Type::Notification& notification, const NotificationData& data,
                         void* context) {
        auto* self = static_cast<QJWorkoutPredictorSourceFromNotifier*>(context);
        self->fSilo->assertInside();
        self->onNotification(static_cast<int32_t>(notification), data);
    }

    std::shared_ptr<QJSilo> fSilo;
    std::unique_ptr<QJWorkoutPredictorSourceClient> fClient;
};
