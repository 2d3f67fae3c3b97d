#pragma once
// QJCompanionActivityMTXAggregator ("QJCompanionActivityMTXAggregator", on
// "QJCompanionActivityMTXAggregatorSilo"): the phone's day-by-day facts about the user's activity and
// wearables, answered once a day as the daily fitness record (syncgetActivityStats, for the day two days
// back). Only on a phone with a motion coprocessor, and only while the user allows health data to be
// submitted; without that consent it clears what it stored and does nothing else.
//
// The cache holds a random identifier (the record's userID, replaced after 547.5 days, announced by a
// named notification and the preference "MotionFitnessDailyToken") and one entry per day, keyed by the
// whole days since the reference date as decimal text. Events fill an entry: location fixes (a coarse
// position), the paired watch's connections (its connected time), applications in front (wearable
// companion and workout applications). Twice a day a chain of health-store queries fills the two days
// before the run (docs/Metrics.md). The daemon cache keeps the entries under "CompanionMTX" without the
// health-derived values; memory keeps everything. Everything runs on the silo; the hub's dispatcher
// reaches syncgetActivityStats through the proxy, never from this silo.
#include "Daemon/Analytics/QJCompanionActivityMTXAggregatorProtocol.h"
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Health/PVHealthStore.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QJTimer;
class QJMotionStateProtocol;

class QJCompanionActivityMTXAggregator : public QJIntersiloService,
                                         public virtual QJCompanionActivityMTXAggregatorServiceProtocol {
public:
    using Record = QJDaemonStats_Type::MotionFitnessDaily;

    static constexpr const char* kServiceName = "QJCompanionActivityMTXAggregator";
    static constexpr const char* kCacheKey = "CompanionMTX";
    static constexpr const char* kUUIDKey = "kCompanionMTXUUIDKey";
    static constexpr const char* kUUIDTimestampKey = "kCompanionMTXUUIDTimestampKey";
    static constexpr const char* kTokenChangedNotification =
        "com.veltrix.vantaged.motionfitnessdailytokenchanged";
    static constexpr const char* kTokenPreference = "MotionFitnessDailyToken";
    static constexpr const char* kTokenDomain = "com.veltrix.vantaged";
    static constexpr const char* kTokenUser = "mobile";
    static constexpr const char* kStoreIntervalSetting = "CompanionActivityCacheStoreInterval";
    static constexpr const char* kQueryIntervalSetting = "CompanionActivityVQQueryInterval";
    static constexpr double kDefaultStoreInterval = 3600;
    static constexpr double kDefaultQueryInterval = 43200;
    static constexpr double kFirstTimerDelay = 120;
    static constexpr double kIDLifetime = 47304000;    // 547.5 days
    static constexpr double kStaleRun = 43200;         // a run this old starts again
    static constexpr double kAgeOutAtStart = 259200;   // entries three days old leave at start
    static constexpr double kReportedDayBack = 172800; // the record is of the day two days back
    static constexpr uint32_t kActiveHourSteps = 30;

    // Entry keys, in the order of the record's fields.
    static constexpr const char* kWearableTypeKey = "kWearableTypeKey";
    static constexpr const char* kAccessoryModelKey = "kAccessoryModelKey";
    static constexpr const char* kWearableActiveKey = "kWearableActiveKey";
    static constexpr const char* kCompanionStepsPerDayKey = "kCompanionStepsPerDayKey";
    static constexpr const char* kHoursActiveKey = "kHoursActiveKey";
    static constexpr const char* kMinutesActiveKey = "kMinutesActiveKey";
    static constexpr const char* kWatchStepsPerDayKey = "kWatchStepsPerDayKey";
    static constexpr const char* kWatchNonPedWorkoutsKey = "kWatchNonPedWorkoutsKey";
    static constexpr const char* kWatchNonPedWorkoutMinutesKey = "kWatchNonPedWorkoutMinutesKey";
    static constexpr const char* kWatchConnectivityKey = "kWatchConnectivityKey";
    static constexpr const char* kHandoraStaticnessKey = "kHandoraStaticnessKey";
    static constexpr const char* kCoarseLocationLatKey = "kCoarseLocationLatKey";
    static constexpr const char* kCoarseLocationLongKey = "kCoarseLocationLongKey";
    static constexpr const char* kFlightsClimbedKey = "kFlightsClimbedKey";
    static constexpr const char* kWatchConnectedTimeKey = "kWatchConnectedTimeKey";
    static constexpr const char* kFitnessAppUserKey = "kFitnessAppUserKey";

    // The query run's state.
    enum QueryState : int32_t { kQueryIdle = 0, kQueryRequested = 1, kQueryInFlight = 2 };

    QJCompanionActivityMTXAggregator();
    ~QJCompanionActivityMTXAggregator() override;

    // A phone with a motion coprocessor.
    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    Record syncgetActivityStats() override;

    // ---- events (on the silo) ----
    void onLocationNotification(double timestamp, double latitude, double longitude);
    void onCompanionNotification(bool connected);
    void onAppMonitorNotification(const std::string& bundleId);
    void onDataProtectionNotification(int32_t notification, int32_t state);
    void onDataCollectionChangedNotification();

    // ---- days ----
    // Whole days since the reference date (truncated toward zero) as decimal text.
    static std::string timeToDayKey(double time);
    static std::string dateToDayKey(double date) { return timeToDayKey(date); }
    // The start of the local calendar day that contains time.
    static double startOfDay(double time);
    // round(degrees x 10).
    static int64_t truncateLatLong(double degrees);

    // ---- the cache ----
    // The entry dictionary of a record (every key) and back; a key that is missing or holds another kind
    // of value gives the default.
    static PVDictionaryRef dailyRecordToDictionary(const Record& record);
    static Record dictionaryToDailyRecord(const PVDictionaryRef& entry);
    // What the daemon cache gets: the entries without the health-derived keys, through a keyed-archive
    // copy that admits dictionaries, numbers and texts only. Null when the copy fails.
    PVDictionaryRef storedForm() const;
    // What the daemon cache held under "CompanionMTX", read back: none when it is not a dictionary, has
    // no identifier or an identifier older than its lifetime at now. Entries that are not dictionaries
    // read as defaults.
    struct StoredCache {
        std::string uuid;
        double uuidTimestamp = 0;
        std::map<std::string, Record> days;
    };
    static std::optional<StoredCache> parseStoredCache(const PVTypeRef& stored, double now);
    void createCache();
    void loadCache();
    void storeCache();
    // Removes dayKey and every day key before it in text order.
    void ageOutCache(const std::string& dayKey);
    static bool isIDValid(double idTimestamp, double now);
    static std::string createUUID();
    // The entry of the day of time, made with the defaults when missing.
    Record& entryForTime(double time);

    // ---- the queries ----
    // The time stationary in a day's activities (dictionaries with "type" and "startTime", in time
    // order); the day ends at dayStart + 86399.
    static double staticTimeOfDay(const PVArrayRef& activities, double dayStart);
    void setupQueryTimer();
    void onQueryTimer();
    void runQueries();
    void resetQueryState();

    // Results, as they arrive on the silo (the tests call them straight).
    void onSources(const PVHealthStore::SourceQuery& result);
    void onWatchWorkouts(double dayStart, const PVHealthStore::WorkoutQuery& result);
    void onWatchSteps(double dayStart, const PVHealthStore::HourlyStepCountQuery& result);
    void onPhoneSteps(double dayStart, const PVHealthStore::HourlyStepCountQuery& result);
    void onStandHours(double dayStart, const PVHealthStore::SampleCountQuery& result);
    void onFlights(double dayStart, const PVHealthStore::SampleSumQuery& result);
    void onStaticTime(double dayStart, const PVArrayRef& activities);

    // ---- tests ----
    const std::map<std::string, Record>& days() const { return fDays; }
    const std::string& uuid() const { return fUUID; }
    double uuidTimestamp() const { return fUUIDTimestamp; }
    bool serviceEnabled() const { return fServiceEnabled; }
    bool hasClients() const;
    bool hasHealthStore() const { return fHealthStore; }
    int32_t queryState() const { return fQueryState; }
    std::optional<double> queryStartDate() const { return fVQQueryStartDate; }
    // Which stage a pending count names (0 none): 1 workouts .. 6 static time, with its count.
    std::pair<int, int> pendingStage() const;
    void setEncryptedDataAvailable(bool available) { fEncryptedDataAvailable = available; }

private:
    struct Clients;

    void queryWatchWorkouts();
    void queryWatchDailyStepCount();
    void queryPhoneDailyStepCount();
    void queryWatchStandHours();
    void queryPhoneFlightsClimbed();
    void queryPhoneStaticTime();
    void querySources();
    // The start of the day a stage's count names, from the run start (static time: from now).
    double stageDayStart(int count, bool fromNow) const;
    // False when the query failed: then the run was reset.
    bool acceptResult(long error, bool quiet);
    template <typename Result>
    std::function<void(const Result&)>
    onSilo(void (QJCompanionActivityMTXAggregator::*handler)(double, const Result&), double dayStart);
    void clear();

    bool fServiceEnabled = false;
    bool fEncryptedDataAvailable = false;
    bool fHealthStore = false;
    double fBeginWatchConnectedTime = 0;
    std::string fUUID;
    double fUUIDTimestamp = 0;
    std::map<std::string, Record> fDays;
    std::shared_ptr<QJTimer> fStoreCacheTimer, fQueryTimer;
    std::shared_ptr<QJMotionStateProtocol> fMotionStateProxy;
    std::unique_ptr<Clients> fClients;

    int32_t fQueryState = kQueryIdle;
    std::optional<double> fVQQueryStartDate;
    std::vector<PVHealthStore::Source> fPhoneSources, fWatchSources;
    int fPendingWatchWorkoutQueries = 0, fPendingWatchDailyStepCountQueries = 0,
        fPendingPhoneDailyStepCountQueries = 0, fPendingWatchStandHoursQueries = 0,
        fPendingPhoneFlightsClimbedQueries = 0, fPendingPhoneStaticTimeQueries = 0;
    uint64_t fRun = 0; // the query run's generation
    std::shared_ptr<bool> fAlive;
};
