/*
 * Carries activity entries to the log file: bytes handed to logData and overrides reported by the
 * mediator both pass the export adapter's enabled check and then go to the writer, whose policies
 * may still refuse them. Setting changes arrive on a separate queue and hop onto the silo, where
 * the export timer is re-evaluated. The observers and the mediator client are given a raw pointer
 * to the logger, so the destructor detaches them before the other members go.
 */
#include "Daemon/Motion/Utilities/QJActivityLogger.h"

#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Motion/Utilities/QJActivityLogRecords.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Prefs/PVFitnessLifestylePreferences.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

namespace {
// Created on first use and shared by the loggers of the process, so their deliveries run one at a
// time.
PVDispatchQueueRef notificationQueue() {
    static PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.vantaged.activitylogger.notify");
    return queue;
}
} // namespace

std::string QJActivityLogger::defaultLogPath() {
    return QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault) + kFileName;
}

// fLogPath is declared before fWriter and fExportAdapter, so it is settled first and both get the
// same path, given or default. The order of declaration in the class decides this, not the order
// of this list.
QJActivityLogger::QJActivityLogger(std::shared_ptr<QJIntersiloUniverse> universe,
                                   std::shared_ptr<const QJMotionSettings> settings, std::string logPath)
    : fUniverse(std::move(universe)), fLogPath(logPath.empty() ? defaultLogPath() : std::move(logPath)),
      fWriter(fLogPath), fExportAdapter(kExportName, fUniverse->silo(), fLogPath, std::move(settings)),
      fAlive(std::make_shared<std::atomic<bool>>(true)) {
    PVLOG_DEFAULT(QJMotionLogHandle(), "QJActivityLogger being constructed.");
    // Both arrive on the notification queue, outside the silo; the handler runs on the silo before the
    // delivery ends, so a delivery that has finished has re-evaluated the export. The queue is the
    // logger's own and nothing on the silo waits for it.
    for (const char* name : {PVFitnessLifestylePreferences::kDataCollectionChangedNotification,
                             PVManagedConfiguration::kEffectiveSettingsChangedNotification}) {
        fObservers.push_back(PVNotify::observe(
            name, notificationQueue(),
            [this, alive = fAlive, silo = fUniverse->silo()](PVNotifyToken) {
                silo->assertOutside();
                silo->sync([this, alive] {
                    // Tested in the same silo block as the handler, so a logger destroyed on the
                    // silo cannot go away between the two.
                    if (alive->load())
                        onFitnessDataCollectionSettingChanged();
                });
            },
            this));
    }
    fMediatorClient = QJMotionStateMediator_Type::Client::create(&onMotionStateMediatorNotification, this, fUniverse);
    fMediatorClient->registerForNotification(QJMotionStateMediator_Type::kNotificationMotionOverride);
}

// The flag goes first: a delivery already waiting for the silo then finds it false and leaves the
// logger alone. The flag itself lives on through the handler's shared copy.
QJActivityLogger::~QJActivityLogger() {
    fAlive->store(false);
    PVNotify::cancelAll(this);
    fMediatorClient.reset();
}

bool QJActivityLogger::logData(const uint8_t* bytes, size_t length) {
    // False also comes back for a record the writer's policies refuse, not just for disabled
    // export.
    if (!fExportAdapter.enabled())
        return false;
    return fWriter.logData(bytes, length);
}

void QJActivityLogger::onFitnessDataCollectionSettingChanged() {
    PVLOG_DEFAULT(QJMotionLogHandle(), "QJActivityLogger, dataCollection setting changed");
    fExportAdapter.startExportTimerIfNeeded();
}

void QJActivityLogger::onMotionStateMediatorNotification(
    int, const QJMotionStateMediator_Type::Notification& notification,
    const QJMotionStateMediator_Type::NotificationData& data, void* context) {
    static_cast<QJActivityLogger*>(context)->handleMediatorNotification(notification, data);
}

void QJActivityLogger::handleMediatorNotification(QJMotionStateMediator_Type::Notification notification,
                                                  const QJMotionStateMediator_Type::NotificationData& data) {
    if (notification != QJMotionStateMediator_Type::kNotificationMotionOverride) {
        PVLOG_DEFAULT(QJMotionLogHandle(), "#Warning QJActivityLogger, Unhandled notification %d",
                      int(notification));
        return;
    }
    const QJMotionStateMediator_Type::MotionOverride& o = data.motionOverride;
    const QJMotionActivity& a = o.activity;
    PVLOG_DEFAULT(
        QJMotionLogHandle(),
        "QJActivityLogger, kNotificationActivityOverride,overrideAction,%d,activity{State,%d,"
        "Confidence,%d,MountedState,%d,MountedConfidence,%d,exitState,%d,estExitTime,%f,startTime,%f}",
        o.state, int(a.type), int(a.confidence), int(a.mountedState), int(a.mountedConfidence), a.exitC,
        a.exitTime, a.startTime);
    // Built even with export disabled, because the text form is logged either way.
    const QJActivityLogRecord record = QJActivityLogRecords::activityOverride(PVAbsoluteTimeGetCurrent(), o);
    if (fExportAdapter.enabled() && record.encoded)
        fWriter.logData(*record.encoded);
    PVLOG_DEFAULT(QJMotionLogHandle(), "QJActivityLogger,log kNotificationActivityOverride:%{public}s",
                  record.text.c_str());
}
