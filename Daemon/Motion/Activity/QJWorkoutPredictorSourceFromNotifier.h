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

// Which notifier feeds T: its type, where the entry sits in the notifier's record, its main
// notification and its spectator one (-1: none), and the source's log name. A source takes entries from
// its main and spectator numbers; a source without a spectator notification takes -1 as well.
template <class T> struct QJWorkoutPredictorNotifierSource;

template <class NotifierType, auto Member, int32_t Main, int32_t Spectator = -1>
struct QJWorkoutPredictorNotifierSourceOf {
    using Type = NotifierType;
    static constexpr int32_t kMain = Main;
    static constexpr int32_t kSpectator = Spectator;
    static constexpr int32_t kAlsoAccepted = Spectator;
    // Whether switching logs "enable message src" / "disable message src" (the odometer) rather than
    // "activate src" / "deactivate src".
    static constexpr bool kMessageLines = false;
    static const auto& entryOf(const typename Type::NotificationData& d) { return d.*Member; }
};

template <>
struct QJWorkoutPredictorNotifierSource<QJElevationChangeEntry>
    : QJWorkoutPredictorNotifierSourceOf<QJOdometerNotifier_Type,
                                         &QJOdometerNotifier_Type::NotificationData::elevation,
                                         QJOdometerNotifier_Type::kNotificationElevation,
                                         QJOdometerNotifier_Type::kNotificationElevationSpectator> {
    static constexpr const char* kLogName = "Elevation";
};
template <>
struct QJWorkoutPredictorNotifierSource<QJMarigoldData>
    : QJWorkoutPredictorNotifierSourceOf<QJMarigoldNotifier_Type,
                                         &QJMarigoldNotifier_Type::NotificationData::marigold,
                                         QJMarigoldNotifier_Type::kNotificationRawActive> {
    static constexpr const char* kLogName = "HeartRate";
};
template <>
struct QJWorkoutPredictorNotifierSource<QJOdometerEntry>
    : QJWorkoutPredictorNotifierSourceOf<QJOdometerNotifier_Type,
                                         &QJOdometerNotifier_Type::NotificationData::odometer,
                                         QJOdometerNotifier_Type::kNotificationCycling,
                                         QJOdometerNotifier_Type::kNotificationCyclingSpectator> {
    static constexpr const char* kLogName = "Odometer";
    static constexpr bool kMessageLines = true;
};
template <>
struct QJWorkoutPredictorNotifierSource<QJStepCountEntry>
    : QJWorkoutPredictorNotifierSourceOf<QJStepCountNotifier_Type,
                                         &QJStepCountNotifier_Type::NotificationData::entry,
                                         QJStepCountNotifier_Type::kNotificationStepCountEntry> {
    static constexpr const char* kLogName = "StepCount";
};
template <>
struct QJWorkoutPredictorNotifierSource<QJExtendedStepCountEntry>
    : QJWorkoutPredictorNotifierSourceOf<QJStepCountNotifier_Type,
                                         &QJStepCountNotifier_Type::NotificationData::extended,
                                         QJStepCountNotifier_Type::kNotificationExtendedStepCountUpdate> {
    static constexpr const char* kLogName = "ExtendedStepCount";
};
template <>
struct QJWorkoutPredictorNotifierSource<QJSwimEntry>
    : QJWorkoutPredictorNotifierSourceOf<QJSwimNotifier_Type, &QJSwimNotifier_Type::NotificationData::entry,
                                         QJSwimNotifier_Type::kNotificationSwimEntry> {
    static constexpr const char* kLogName = "Swim";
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

    QJWorkoutPredictorSourceFromNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe, double window,
                                         double retention,
                                         const QJWorkoutPredictorSourceClientFactory& factory = {})
        : QJWorkoutPredictorSourceBuffer<T>(window, retention), fSilo(universe->silo()) {
        if (factory)
            fClient = factory(Source::kLogName);
        else
            fClient = std::make_unique<NotifierClient>(Type::Client::create(&callback, this, universe));
    }

    // One line per switch, then the registrations: the spectator notification first where there is one.
    bool enable() const override {
        using QJWorkoutPredictorSourceLog::Registration;
        QJWorkoutPredictorSourceLog::line(
            Source::kMessageLines ? Registration::kEnableMessage : Registration::kActivate, Source::kLogName);
        if constexpr (Source::kSpectator != -1)
            fClient->registerForNotification(Source::kSpectator);
        fClient->registerForNotification(Source::kMain);
        return true;
    }
    bool disable() const override {
        using QJWorkoutPredictorSourceLog::Registration;
        QJWorkoutPredictorSourceLog::line(Source::kMessageLines ? Registration::kDisableMessage
                                                                : Registration::kDeactivate,
                                          Source::kLogName);
        if constexpr (Source::kSpectator != -1)
            fClient->unregisterForNotification(Source::kSpectator);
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
