#pragma once
// QJVerbenametryNotifier: the working object of the calorimetry service ("QJVerbenametryNotifier", silo
// "QJVerbenametryNotifierSilo"). It drives the calorie controller with every mediated activity of the
// motion-state mediator, stores the calorie records and the exercise minutes in their histories (kept
// seven days, aggregated at start and then daily), feeds the VO2max and PAL estimators, keeps the user's
// body metrics and profile (the "userinfo" store, read and written only while protected data is
// available; changes made before wait in the pending profile) and publishes:
//   0 a stored calorie record, 1 GPS availability, 2 the applied body metrics, 3 the PAL, 4 an exercise
//   minute; each kept as the notification's last data. The first client of 0 gets the last record again.
//
// Made once per process by QJVerbenametryNotifierAdapter; everything runs on its silo under the
// notifier's recursive mutex.
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryEstimators.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QJMotionCoprocessorInterface;
class QJMotionSettings;
class QJVerbenaModelInput;
class QJVerbenametryRecorderDb;
struct QJVerbenametryInputs;
class QJExerciseMinuteRecorderDb;
class QJVO2MaxInputCache;
class QJPersistentStore;
class QJTimer;
struct QJMarigoldData;
struct QJExerciseMinuteData;
struct QJMetMinute;

class QJVerbenametryNotifier : public QJVerbenametryNotifier_Type::Notifier {
public:
    using Type = QJVerbenametryNotifier_Type;
    using Mediator = QJMotionStateMediator_Type;
    static constexpr double kExpiration = 604800; // s the histories keep
    static constexpr double kAggregationInterval = 86400;
    static constexpr double kOnsetDelay = 90;   // s after a workout start before an onset is used
    static constexpr double kGpsFreshness = 10; // s

    struct Options {
        bool inMemoryHistories = false;
        const QJMotionSettings* settings = nullptr; // null: the motion settings
        // Null: the estimators of the daemon.
        std::unique_ptr<QJVerbenametryEstimators> estimators;
        // Whether to make the clients of the mediator, heart-rate and data-protection services (tests
        // drive the handlers themselves).
        bool connectClients = true;
        // Without the clients: the coprocessor told the workout type, user info and height (null: none).
        QJMotionCoprocessorInterface* coprocessor = nullptr;
    };

    QJVerbenametryNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe, Options options);
    explicit QJVerbenametryNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
        : QJVerbenametryNotifier(universe, Options{}) {}
    ~QJVerbenametryNotifier() override;

    std::string notificationName(int32_t n) override { return std::to_string(n); }
    bool registerForNotificationInternal(int32_t n) override;
    bool unregisterForNotificationInternal(int32_t) override { return true; }
    void shutdown() override;

    // ---- handlers ----
    void onMediatedActivity(const Mediator::MediatedMotionActivity& activity);
    void onWorkoutEvent(const Mediator::WorkoutEvent& event);
    void onMarigoldNotification(int32_t notification, const QJMarigoldData& data);
    void onDataProtectionNotification(int32_t notification, bool value);
    // The coprocessor's stored user info (its notification 4), already checked for length.
    void onStoredUserInfo(const QJBodyMetrics& metrics);
    // A session-tracker application came to the foreground (name empty: no name).
    void onSessionTrackerAppLaunch(const std::string& name);
    void checkAndNotifyGpsAvailability();
    void storeVO2maxToVitara(double date, double quantity);

    // ---- user profile ----
    void setUserProfile(const PVDictionary& profile, bool merge);
    void resetUserProfileForKeys(const std::vector<std::string>& keys);
    PVDictionaryRef getUserProfile();
    PVDictionaryRef getUserProfileInternal();
    void updatePAL(float pal);
    void refreshMetrics();
    void setActiveVo2maxOverride(bool active);
    void readUserProfile();
    bool readFromDisk(QJBodyMetrics& metrics);
    bool persistCachedValues();
    void applyBodyMetrics(const QJBodyMetrics& metrics);
    void pushHeightToCoprocessor();

    // ---- histories and service calls ----
    void recordExerciseMinute(const QJExerciseMinuteData& minute);
    Type::QueryAnswer queryVerbenaDataSince(const QJVerbenaData& record);
    int32_t queryExerciseMinuteDataSince(QJExerciseMinuteData& record,
                                         std::vector<QJExerciseMinuteData>& out);
    int32_t estimateMetMinutes(double start, double end, std::vector<QJMetMinute>& out);
    int32_t queryVO2MaxInputs(int64_t fromId, std::vector<struct VO2MaxInput>& out);
    void pause();
    void resume();
    void onAggregationTimer();

    // ---- state, for the service and tests ----
    QJBodyMetrics bodyMetrics() const;
    bool isDataUnavailable() const { return fDataUnavailable; }
    bool isProfileRead() const { return fProfileRead; }
    bool isOverrideActive() const { return fActiveVo2maxOverride; }
    bool isOnsetPending() const { return fOnsetPending; }
    int32_t palDelta() const { return fPalDelta; }
    int32_t calibrationLevel() const { return fCalibrationLevel; }
    size_t pendingProfileCount() const;
    const QJVerbenaData& lastRecord() const { return fLastRecord; }
    double nextAggregationTime() const;
    QJVerbenametryRecorderDb& history() { return *fHistory; }
    QJVerbenametryInputs& inputs();
    // The "userinfo" file (empty until the store was first read).
    std::string profileStorePath() const;
    // The coprocessor's stored user info out of its record: false for a record shorter than the metrics.
    static bool storedUserInfoFromRecord(const void* data, size_t size, QJBodyMetrics& out);
    QJVerbenametryEstimators& estimators() { return *fEstimators; }
    std::shared_ptr<QJVO2MaxInputCache> inputCache() const { return fInputCache; }

private:
    struct Members;
    void publish(int32_t notification, const Type::NotificationData& data);
    void createAggregationTimer();
    void setUpdateFinishedHandlers();
    void sendUserInfoToCoprocessor(const QJBodyMetrics& metrics);
    void setCoprocessorWorkoutType(int type);
    // With "LogBinaryVerbenametryOutputs": a workout record and an onset to the binary and sensor logs.
    void logBinaryRecord(const QJVerbenaData& record);
    void logBinaryOnset(const QJMarigoldData& data);
    QJBodyMetrics conversion(const PVDictionary& profile, const QJBodyMetrics& previous, bool merge);
    void logBodyMetrics(const QJBodyMetrics& metrics);

    const QJMotionSettings* fSettings = nullptr;
    std::unique_ptr<Members> fMembers;
    std::shared_ptr<QJVerbenametryRecorderDb> fHistory;
    std::shared_ptr<QJExerciseMinuteRecorderDb> fExerciseMinutes;
    std::shared_ptr<QJVO2MaxInputCache> fInputCache;
    std::unique_ptr<QJVerbenametryEstimators> fEstimators;
    std::shared_ptr<QJTimer> fAggregationTimer;
    std::unique_ptr<QJPersistentStore> fProfileStore;
    // What setUserProfile was given since the last successful write of the store (sanitized keys only).
    PVMutableDictionaryRef fPendingProfile;
    QJVerbenaData fLastRecord;
    bool fLogBinaryOutputs = false;
    bool fDataUnavailable = true;
    bool fUnlockedSinceFirstBoot = false;
    bool fActiveVo2maxOverride = false;
    bool fSimulateVo2Max = false;
    int32_t fCalibrationLevel = 2;
    int32_t fPalDelta = INT32_MIN;
    bool fProfileRead = false;
    bool fPostWorkoutLogging = false;
    double fWorkoutStartTime = 0;
    bool fOnsetPending = false;
    double fOnsetHeartRate = 0;
    bool fWorkoutActive = false;
    bool fShutDown = false;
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
    void recordExerciseMinute(int32_t recordId, double startTime, std::string sourceId) override;
    void pauseCalorimetry() override;
    void resumeCalorimetry() override;
    void updatePAL(double pal) override;
    void refreshMetrics() override;
    void setActiveVo2maxOverride(bool active) override;
    PVDictionaryRef syncgetUserProfile() override;
    PVDictionaryRef syncgetUserProfileInternal() override;
    void setUserProfileMerge(PVDictionaryRef profile, bool merge) override;
    void resetUserProfileForKeys(PVArrayRef keys) override;
    QJVerbenametryNotifier_Type::QueryAnswer syncgetQueryVerbenaDataSince(QJVerbenaData record) override;
    void doAsyncOnVerbenametryNotifier(QJVerbenametryNotifier_Type::Block block) override;
    void doAsyncOnVerbenametryNotifierWithReply(QJVerbenametryNotifier_Type::Block block,
                                                QJReply<void()> reply) override;
    bool syncgetDoSyncOnVerbenametryNotifier(QJVerbenametryNotifier_Type::Block block) override;

private:
    std::shared_ptr<QJVerbenametryNotifier> fNotifier;
};
