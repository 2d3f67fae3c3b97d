#pragma once
// QJVerbenametryNotifier (stand-in until calorimetry comes): the service "QJVerbenametryNotifier" as the
// mediator and the client sessions use it. Its clients register for GPS availability (1), body metrics
// (2) and exercise minutes (4), but it estimates nothing, so it publishes nothing; it keeps no records
// (every query succeeds with none, an exercise minute handed to it is logged) and logs pause and resume. Runs
// on "QJVerbenametryNotifierSilo", supported where the motion-state mediator is (a coprocessor, not a
// tablet).
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <string>

class QJVerbenametryNotifier : public QJVerbenametryNotifier_Type::Notifier {
public:
    explicit QJVerbenametryNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJVerbenametryNotifier() override;
    std::string notificationName(int32_t n) override { return std::to_string(n); }
    bool registerForNotificationInternal(int32_t n) override;
    bool unregisterForNotificationInternal(int32_t n) override;
    bool isPaused() const { return fPaused; }
    void setPaused(bool paused);

private:
    bool fPaused = false;
};

class QJVerbenametryNotifierAdapter : public QJNotifierServiceAdapter,
                                      public virtual QJVerbenametryNotifierProtocol {
public:
    QJVerbenametryNotifierAdapter();
    ~QJVerbenametryNotifierAdapter() override;
    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    void beginService() override;
    void endService() override;
    QJVerbenametryNotifier* adaptee() const { return fNotifier.get(); }

    void queryMetMinutesInTimeRangeWithReply(double start, double end,
                                             QJReply<void(PVArrayRef, int32_t)> reply) override;
    void queryVO2MaxInputsFromRecordWithReply(uint64_t recordId,
                                              QJReply<void(PVArrayRef, int32_t)> reply) override;
    PVDictionaryRef syncgetQueryExerciseMinuteDataSince(int32_t recordId, double startTime,
                                                        std::string sourceId) override;
    // Logged only until the calorimetry service keeps the exercise-minute history.
    void recordExerciseMinute(int32_t recordId, double startTime, std::string sourceId) override;
    void pauseCalorimetry() override;
    void resumeCalorimetry() override;

private:
    std::shared_ptr<QJVerbenametryNotifier> fNotifier;
};
