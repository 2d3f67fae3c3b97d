/*
 * Test doubles for the motion services, which share one state that a test fills with answers and
 * reads back for the calls it recorded. A call reaching a double takes what it needs from that
 * state under one mutex and replies after releasing it. Notifications travel the other way: a
 * notifier double publishes a poster under its service name when it begins, and
 * postMotionNotification looks the poster up and lets it deliver on the double's silo. Registering
 * the doubles switches them on, and resetting the state switches them off again, so a test resets
 * first and registers afterwards.
 */
#include "Daemon/Core/ClientManagement/Tests/QJMotionServiceDoubles.h"

#include "Daemon/Motion/Odometer/QJOdometerNotifierProtocol.h"
#include "Daemon/Motion/SpringTracking/QJSpringTrackingNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include "Daemon/Shared/Context/QJMotionStateProtocol.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifierProtocol.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace qjtest {

namespace {

// Shared by the doubles in this namespace and, through motionServiceState(), by the tests. gMutex
// guards it on both sides.
MotionServiceState gState;
std::mutex gMutex;
// The classes stay registered for the whole program, but a test that expects no such services (error
// 109) may run after one that installed them: the doubles are supported only while a test wants them.
std::atomic<bool> gInstalled{false};

// Runs f with gMutex held and returns its result by value, so what comes back is a copy that can
// be used after the lock is gone. The mutex is not recursive: f must not call withState again, nor
// release the last reference to an OverrideDouble, whose destructor does.
template <class F> auto withState(F&& f) {
    std::lock_guard<std::mutex> lock(gMutex);
    return f(gState);
}

// The silo of a double, named after its service.
#define QJ_DOUBLE_SILO(Name)                                                                                 \
    static QJSiloRef getSilo() {                                                                             \
        static QJSiloRef silo = QJDispatchSilo::create(Name "Silo");                                         \
        return silo;                                                                                         \
    }                                                                                                        \
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {                                     \
        silo->sync(std::move(work));                                                                         \
    }

// A notifier that starts and stops nothing; its data is a copy of what the test posted.
template <class Data, class Info = char> class DoubleNotifier : public QJNotifier<int32_t, Data, char, Info> {
public:
    using QJNotifier<int32_t, Data, char, Info>::QJNotifier;
    // The name is built from the number alone: 3 gives "Notification3".
    std::string notificationName(int32_t n) override { return "Notification" + std::to_string(n); }
    bool registerForNotificationInternal(int32_t) override { return true; }
    bool unregisterForNotificationInternal(int32_t) override { return true; }
};

// Notifier doubles by service name, for post().
std::mutex gPostersMutex;
// The map is built on first use. The reference comes back without a lock, so callers take
// gPostersMutex first and hold it for as long as they use the map or an iterator into it.
std::map<std::string, std::function<void(int32_t, const void*)>>& posters() {
    static std::map<std::string, std::function<void(int32_t, const void*)>> p;
    return p;
}

// Data is the payload type of the service's notifications. postMotionNotification passes it as an
// untyped pointer, so this parameter alone decides how the posted bytes are read.
template <class Protocol, class Data, class Info = char>
class NotifierDouble : public QJNotifierServiceAdapter, public virtual Protocol {
public:
    NotifierDouble(const char* name)
        : QJNotifierServiceAdapter(&Protocol::protocolDescriptor(),
                                   &QJNotifierServiceClientProtocol::protocolDescriptor()),
          fName(name) {}
    // Read afresh on each query, so a class that stays registered stops being supported as soon as
    // the state is reset. The flag is atomic because it is read here without gMutex.
    static bool isSupported() { return gInstalled.load(); }
    // Creates the notifier, gives the adapter a raw pointer to it and publishes the poster.
    // Assigning through the map's index replaces an entry left under the same name, so posts go to
    // the double that began last.
    void beginService() override {
        fNotifier = std::make_shared<DoubleNotifier<Data, Info>>(fName, universe());
        setAdaptedNotifier(fNotifier.get());
        // The poster lives in a global map and may be copied by a post in progress. A weak
        // reference keeps it from prolonging the notifier's life, and a delivery that runs after
        // the notifier is gone does nothing.
        std::weak_ptr<DoubleNotifier<Data, Info>> weak = fNotifier;
        QJSiloRef silo = universe()->silo();
        std::lock_guard<std::mutex> lock(gPostersMutex);
        posters()[fName] = [weak, silo](int32_t n, const void* data) {
            // Copied on the posting thread, before the hop to the silo, so the caller's data has
            // to live only until the post returns.
            Data copy = *static_cast<const Data*>(data);
            silo->async([weak, n, copy] {
                if (auto notifier = weak.lock()) {
                    // Clients are notified on the silo with the notifier's own mutex held.
                    MutexLock lock(notifier->mutex());
                    notifier->notifyClientsWithData(n, copy, false);
                }
            });
        };
    }
    void endService() override {
        {
            // The entry goes first, so no later post can find this double. The inner scope
            // releases gPostersMutex before the notifier is shut down.
            std::lock_guard<std::mutex> lock(gPostersMutex);
            posters().erase(fName);
        }
        // The pointer is null if beginService never ran; the block queued below then carries
        // nothing.
        if (fNotifier)
            fNotifier->shutdown();
        // The notifier's mutex is bound to this silo: it goes there.
        universe()->silo()->async([notifier = std::move(fNotifier)] {});
    }

private:
    // Key of this double's entry in posters(), and therefore the name a test must pass to
    // postMotionNotification.
    std::string fName;
    // Owns the notifier from beginService to endService. The adapter has only a raw pointer and
    // the poster a weak one, so neither keeps it alive.
    std::shared_ptr<DoubleNotifier<Data, Info>> fNotifier;
};

// A plain service double.
template <class Protocol> class ServiceDouble : public QJIntersiloService, public virtual Protocol {
public:
    ServiceDouble()
        : QJIntersiloService(&Protocol::protocolDescriptor(),
                             &QJMotionSideClientProtocol::protocolDescriptor()) {}
    static bool isSupported() { return gInstalled.load(); }
};

class SensorRecorderDouble final : public ServiceDouble<QJSensorRecorderNotifierProtocol> {
public:
    // The macro's silo is a function-local static: it is created on first use and shared by all
    // instances of this class. Here its name is "QJSensorRecorderNotifierSilo".
    QJ_DOUBLE_SILO("QJSensorRecorderNotifier")
    void getMetaByIdWithReply(int32_t dataType, uint64_t identifier,
                              QJReply<void(bool, PVDictionaryRef)> reply) override {
        reply(true, meta(dataType, identifier));
    }
    void getMetaSinceIdWithReply(int32_t dataType, uint64_t identifier,
                                 QJReply<void(bool, PVDictionaryRef)> reply) override {
        // Answers with the identifier that follows the given one: asking since 7 yields a record
        // with identifier 8.
        reply(true, meta(dataType, identifier + 1));
    }
    void getMetasByDateRangeWithReply(int32_t dataType, double, double,
                                      QJReply<void(bool, PVArrayRef)> reply) override {
        // Only the number of range queries is kept. The dates are ignored, and the reply holds the
        // records 1 and 2 for any range.
        withState([](MotionServiceState& s) { return ++s.metaRangeQueries; });
        reply(true, PVArray::create({meta(dataType, 1), meta(dataType, 2)}));
    }
    void getSensorDataWithReply(int32_t, uint64_t identifier, uint64_t metaIdentifier, uint64_t capacity,
                                QJReply<void(bool, PVDataRef)> reply) override {
        // The request is recorded even when the state says the data is not found. Both answers are
        // copied under one lock, so they belong to the same setup, and the copy can be cut and
        // moved from without touching the state.
        auto [found, samples] = withState([&](MotionServiceState& s) {
            s.dataRequests.emplace_back(identifier, metaIdentifier);
            return std::make_pair(s.dataFound, s.samples);
        });
        // Honours the caller's limit: with 10 samples in the state and a capacity of 4, the first
        // 4 are sent. A larger capacity pads nothing.
        if (samples.size() > capacity)
            samples.resize(capacity);
        // A reply of false comes with null data, whatever samples the state holds.
        reply(found, found ? PVData::create(std::move(samples)) : nullptr);
    }
    void recordSensorData(int32_t, double) override {}
    void setSensorSampleRateWithReply(int32_t, int32_t, QJReply<void(bool)> reply) override { reply(true); }
    void writeSensorRecordDataToFileWithReply(int32_t dataType, int32_t fd, double start, double end,
                                              QJReply<void(bool)> reply) override {
        // With writeSucceeds false nothing is written and the reply is false. Otherwise the
        // descriptor receives one line and stays open, since closing it is left to the caller.
        const bool ok = withState([](MotionServiceState& s) { return s.writeSucceeds; });
        if (ok) {
            char text[96];
            // The times are rounded to whole numbers: type 3 from 10.0 to 20.0 gives "type 3 from
            // 10 to 20" and a newline.
            const int n = snprintf(text, sizeof text, "type %d from %.0f to %.0f\n", dataType, start, end);
            // A short write counts as a failure just as an error does.
            if (write(fd, text, size_t(n)) != n)
                return reply(false);
        }
        reply(ok);
    }

private:
    static PVDictionaryRef meta(int32_t type, uint64_t identifier) {
        return PVDictionary::create(
            {{"dataType", PVNumber::createSInt32(type)}, {"identifier", PVNumber::createUInt64(identifier)}});
    }
};

// Dumps the state's text to a file of its own and answers its path.
std::string dumpToFile(const char* service) {
    // The request is recorded before anything can fail, so dumps also lists the calls that end
    // with an empty path.
    const std::string text = withState([&](MotionServiceState& s) {
        s.dumps.push_back(service);
        return s.dumpText;
    });
    // An empty dumpText is how a test asks for a failed dump: the answer is an empty path and no
    // file is created.
    if (text.empty())
        return "";
    // Below the test's root, as the real databases write theirs.
    const std::string directory = PVRoot::path("/tmp");
    // Mode 0700 limits newly made directories to their owner.
    if (!PVRoot::makeDirectories(directory, 0700))
        return "";
    // mkstemp replaces the six X characters in place, so the string must be writable and
    // afterwards holds the real path. The unique name keeps two dumps from overwriting each other;
    // a file that was written is left for the receiver of the path.
    std::string path = directory + "/qj_dump_XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0)
        return "";
    const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok ? path : "";
}

class HealthAssessmentDouble final : public ServiceDouble<QJHealthAssessmentNotifierProtocol> {
public:
    QJ_DOUBLE_SILO("QJHealthAssessmentNotifier")
    void recordHealthAssessmentData(int32_t dataType, double duration) override {
        withState([&](MotionServiceState& s) {
            s.healthRecordings.emplace_back(dataType, duration);
            return 0;
        });
    }
    // Replies with two one-minute records, the first and the last minute of the range: 0 to 600
    // gives 0 to 60 and 540 to 600. In a range shorter than two minutes they overlap. The query is
    // not recorded.
    void queryParkinsonsResultsWithReply(double from, double to, QJReply<void(PVArrayRef)> reply) override {
        auto record = [](double start) {
            return PVDictionary::create({{"StartTime", PVNumber::createDouble(start)},
                                         {"EndTime", PVNumber::createDouble(start + 60)},
                                         {"PercentLikely", PVNumber::createDouble(0.25)},
                                         {"PercentMild", PVNumber::createDouble(0.5)}});
        };
        reply(PVArray::create({record(from), record(to - 60)}));
    }
    void fetchLastProcessedTimeWithReply(QJReply<void(double)> reply) override { reply(1234.0); }
    void fetchKinesiasExpirationTimeWithReply(QJReply<void(double)> reply) override { reply(5678.0); }
};

class CompassDatabaseDouble final : public ServiceDouble<QJCalibrationDatabaseProtocol> {
public:
    QJ_DOUBLE_SILO("QJCompassDatabase")
    void dumpDatabaseWithReply(std::string, QJReply<void(std::string)> reply) override {
        // The string argument is ignored. The file is complete and closed before the reply carries
        // its path.
        reply(dumpToFile("QJCompassDatabase"));
    }
};

class GyroDatabaseDouble final : public ServiceDouble<QJGyroCalibrationDatabaseProtocol> {
public:
    QJ_DOUBLE_SILO("QJGyroCalibrationDatabase")
    void dumpDatabaseWithReply(std::string, QJReply<void(std::string)> reply) override {
        reply(dumpToFile("QJGyroCalibrationDatabase"));
    }
    PVDictionaryRef syncgetBiasFit() override {
        return PVDictionary::create({{"lastMiniCal", PVNumber::createDouble(5.0)}});
    }
    int32_t syncgetNonFactoryRoundCount() override { return 0; }
    void startFactoryGYTT() override {}
};

class VerbenametryDouble final
    : public NotifierDouble<QJVerbenametryNotifierProtocol, QJVerbenametryNotifier_Type::NotificationData> {
public:
    QJ_DOUBLE_SILO("QJVerbenametryNotifier")
    VerbenametryDouble() : NotifierDouble("QJVerbenametryNotifier") {}
    void queryMetMinutesInTimeRangeWithReply(double start, double end,
                                             QJReply<void(PVArrayRef, int32_t)> reply) override {
        // The code is set by the test and does not affect the records: they are built and sent
        // even when it stands for an error.
        const int32_t code = withState([&](MotionServiceState& s) {
            s.metMinuteQueries.emplace_back(start, end);
            return s.metMinutesCode;
        });
        // One MET minute for each whole minute of the range, as the calorimetry service answers a range
        // whose first record comes at its end.
        std::vector<PVTypeRef> minutes;
        // Only whole minutes count: 0 to 150 gives records at 0 and 60, and the last 30 seconds
        // are dropped. A range under a minute, or one that ends before it starts, gives an empty
        // array. The cap of 100000 records ends the loop for huge or infinite ranges.
        for (double t = start; t + 60 <= end && minutes.size() < 100000; t += 60)
            minutes.push_back(PVDictionary::create(
                {{"startDate", PVDate::create(t)}, {"mets", PVNumber::createDouble(1.3)}}));
        reply(PVArray::create(std::move(minutes)), code);
    }
    // Answers the inputs past the one asked for, in the calorimetry service's form of a record.
    void queryVO2MaxInputsFromRecordWithReply(uint64_t from,
                                              QJReply<void(PVArrayRef, int32_t)> reply) override {
        const int count = withState([&](MotionServiceState& s) {
            s.vo2maxQueries.push_back(from);
            return s.vo2maxInputCount;
        });
        std::vector<PVTypeRef> inputs;
        // Counting from 1 makes the first record the one just after the given id: from 40 with a
        // count of 2 gives the ids 41 and 42, starting at 612 and 624. Several other fields also
        // shift slightly with i, so a record mixed up with its neighbour shows. A count of zero
        // gives an empty array.
        for (int i = 1; i <= count; ++i)
            inputs.push_back(
                PVDictionary::create({{"recordId", PVNumber::createSInt64(int64_t(from) + i)},
                                      {"sessionId", PVString::create("b59a33ad-872b-49e0-9047-59a810b12bf5")},
                                      {"startDate", PVDate::create(600 + 12 * i)},
                                      {"mets", PVNumber::createDouble(9.5 + i * 1e-4)},
                                      {"hr", PVNumber::createDouble(150.25 + i * 1e-3)},
                                      {"hrConfidence", PVNumber::createDouble(0.9)},
                                      {"gradeType", PVNumber::createSInt32(1)},
                                      {"grade", PVNumber::createDouble(0.01 * i)},
                                      {"gps", PVNumber::createSInt32(1)},
                                      {"strideCal", PVNumber::createSInt32(2)},
                                      {"metSource", PVNumber::createSInt32(3)},
                                      {"workoutType", PVNumber::createSInt32(16)},
                                      {"cadence", PVNumber::createDouble(2.7 + i * 1e-4)},
                                      {"pace", PVNumber::createDouble(0.33 + i * 1e-5)},
                                      {"stroller", PVNumber::createSInt32(0)}}));
        // The code is 100 for any count; unlike that of the MET minutes, it cannot be set through
        // the state.
        reply(PVArray::create(std::move(inputs)), 100);
    }
    PVDictionaryRef syncgetQueryExerciseMinuteDataSince(int32_t recordId, double, std::string) override {
        return withState([&](MotionServiceState& s) {
            // Only the record id is kept; the other two arguments are dropped.
            s.exerciseMinuteQueries.push_back(recordId);
            return s.exerciseMinuteAnswer;
        });
    }
    void recordExerciseMinute(int32_t, double, std::string) override {}
    void pauseCalorimetry() override {
        withState([](MotionServiceState& s) { return ++s.pauses; });
    }
    void resumeCalorimetry() override {
        withState([](MotionServiceState& s) { return ++s.resumes; });
    }
    void updatePAL(double) override {}
    void refreshMetrics() override {}
    void setActiveVo2maxOverride(bool) override {}
    PVDictionaryRef syncgetUserProfile() override {
        auto answer = withState([](MotionServiceState& s) { return s.userProfile; });
        // A profile the test left null is answered as an empty dictionary, so the caller gets an
        // object in either case.
        return answer ? answer : PVDictionary::create({});
    }
    PVDictionaryRef syncgetUserProfileInternal() override { return syncgetUserProfile(); }
    // Records the profile and the merge flag in order of arrival but applies neither:
    // syncgetUserProfile goes on answering the state's userProfile.
    void setUserProfileMerge(PVDictionaryRef profile, bool merge) override {
        withState([&](MotionServiceState& s) {
            s.profileSets.emplace_back(profile, merge);
            return 0;
        });
    }
    void resetUserProfileForKeys(PVArrayRef) override {}
    void doAsyncOnVerbenametryNotifier(QJVerbenametryNotifier_Type::Block) override {}
    // The block is not run. The reply is still sent, so a caller waiting for it can go on.
    void doAsyncOnVerbenametryNotifierWithReply(QJVerbenametryNotifier_Type::Block,
                                                QJReply<void()> reply) override {
        reply();
    }
    // Answers false and leaves the block unrun, so nothing that depends on the block's effects
    // will happen.
    bool syncgetDoSyncOnVerbenametryNotifier(QJVerbenametryNotifier_Type::Block) override { return false; }
    QJVerbenametryNotifier_Type::QueryAnswer syncgetQueryVerbenaDataSince(QJVerbenaData record) override {
        return withState([&](MotionServiceState& s) {
            s.verbenaQueries.push_back(record);
            return s.verbenaAnswer;
        });
    }
};

// The payload carries nothing, but a post to this service must still pass a pointer to one,
// because the poster copies what it points to.
struct SpringTrackingData {};
class SpringTrackingDouble final
    : public NotifierDouble<QJSpringTrackingNotifierProtocol, SpringTrackingData> {
public:
    QJ_DOUBLE_SILO("QJSpringTrackingNotifier")
    SpringTrackingDouble() : NotifierDouble("QJSpringTrackingNotifier") {}
    bool syncgetIsTracking() override {
        return withState([](MotionServiceState& s) { return s.springTracking; });
    }
    int32_t syncgetStartTracking() override {
        return withState([](MotionServiceState& s) {
            // Only the result 100 counts as started. Any other result clears the flag, even if
            // tracking was on before. Flag and result are handled under one lock, so
            // syncgetIsTracking cannot see a half-made change.
            s.springTracking = s.springStartResult == 100;
            return s.springStartResult;
        });
    }
    int32_t syncgetStopTracking() override {
        // The comma clears the flag first and then yields 100, which is also the answer when
        // nothing was being tracked.
        return withState([](MotionServiceState& s) { return s.springTracking = false, 100; });
    }
    void querySinceRecordWithReply(QJSpringTrackerEntry entry, QJReply<void(PVArrayRef)> reply) override {
        // The lambda returns a copy of springAnswer, so the move below empties that copy and the
        // state can answer the next query.
        auto answer = withState([&](MotionServiceState& s) {
            s.springQueries.push_back(entry);
            return s.springAnswer;
        });
        reply(PVArray::create(std::move(answer)));
    }
};

// The override a workout holds: what reaches it is recorded, its end counted.
class OverrideDouble final : public QJMotionStateOverride {
public:
    // Dropping the last reference is what ends the override and lets the mediator grant another.
    // The destructor takes gMutex, so that reference must not be released by code already holding
    // the mutex. An override that outlives resetMotionServiceState is counted in the fresh state.
    ~OverrideDouble() override {
        withState([](MotionServiceState& s) {
            s.overrideOutstanding = false;
            return ++s.overridesEnded;
        });
    }
    void overrideActivity(const QJMotionStateMediator_Type::WorkoutSettings& settings) override {
        withState([&](MotionServiceState& s) {
            s.workoutSettings.push_back(settings);
            return 0;
        });
    }
    void setWorkoutSuggestedStopTimeout(double seconds) override {
        withState([&](MotionServiceState& s) {
            s.workoutTimeouts.push_back(seconds);
            return 0;
        });
    }
    void updateWorkout(int32_t eventType) override {
        withState([&](MotionServiceState& s) {
            s.workoutUpdates.push_back(eventType);
            return 0;
        });
    }
};

class MediatorDouble final
    : public NotifierDouble<QJMotionStateMediatorProtocol, QJMotionStateMediator_Type::NotificationData> {
public:
    QJ_DOUBLE_SILO("QJMotionStateMediator")
    MediatorDouble() : NotifierDouble("QJMotionStateMediator") {}
    QJMotionStateOverrideRef syncgetActivityOverride() override {
        // One override may be out at a time. The check and the claim share one lock, so of two
        // callers arriving together only one is granted.
        const bool granted = withState([](MotionServiceState& s) {
            if (s.overrideOutstanding)
                return false;
            s.overrideOutstanding = true;
            return true;
        });
        // The object is created after the lock is released. While another override is out the
        // answer is null, and the refusal is not recorded.
        return granted ? std::make_shared<OverrideDouble>() : nullptr;
    }
    void userDismissedWorkoutAlert() override {
        withState([](MotionServiceState& s) { return ++s.dismissedAlerts; });
    }
    // Ignored here; workoutTimeouts holds only what was set through an OverrideDouble.
    void setWorkoutSuggestedStopTimeout(double) override {}
    void addClientPrepareSessionEndForSessionType(QJMotionStateMediatorClientRef, int32_t) override {}
    void removeClientPrepareSessionEndForSessionType(QJMotionStateMediatorClientRef, int32_t) override {}
    void doAsyncOnMotionStateMediator(QJMotionStateMediatorBlock) override {}
    bool syncgetDoSyncOnMotionStateMediator(QJMotionStateMediatorBlock) override { return false; }
};

class OnBodyDouble final
    : public NotifierDouble<QJOnBodyNotifierProtocol, QJOnBodyNotifier_Type::NotificationData> {
public:
    QJ_DOUBLE_SILO("QJOnBodyNotifier")
    OnBodyDouble() : NotifierDouble("QJOnBodyNotifier") {}
    bool syncgetFeedParams(PVTypeRef) override {
        // Counts the call without keeping its argument, and accepts whatever it is given.
        withState([](MotionServiceState& s) { return ++s.feedParams; });
        return true;
    }
};

// The motion-state service: its notifications, and history queries answered from the state.
class MotionStateDouble final : public NotifierDouble<QJMotionStateProtocol, QJMotionActivity> {
public:
    QJ_DOUBLE_SILO("QJMotionState")
    MotionStateDouble() : NotifierDouble("QJMotionState") {}
    void doAsyncOnMotionState(QJMotionStateBlock) override {}
    void doAsyncOnMotionStateWithReply(QJMotionStateBlock, QJReply<void()> reply) override { reply(); }
    bool syncgetDoSyncOnMotionState(QJMotionStateBlock) override { return false; }
    void queryMotionStatesWithStartTimeEndTimeIsFromInternalClientWithReply(
        double start, double end, bool internal, QJReply<void(PVArrayRef)> reply) override {
        // The range and the internal flag are recorded for the test to check. They do not filter
        // the answer, which is the state's array as it stands.
        PVArrayRef answer = withState([&](MotionServiceState& s) {
            s.motionActivityQueries.push_back({start, end, internal});
            return s.motionActivityAnswer;
        });
        reply(answer);
    }
    void fetchVehicularFalsePositiveSuppressionStatusWithReply(QJReply<void(bool)> reply) override {
        reply(false);
    }
};
// The step-count notifier: its notifications, and its queries answered from the state.
class StepCountDouble final
    : public NotifierDouble<QJStepCountNotifierProtocol, QJStepCountNotifier_Type::NotificationData> {
public:
    QJ_DOUBLE_SILO("QJStepCountNotifier")
    StepCountDouble() : NotifierDouble("QJStepCountNotifier") {}
    void strideCalibratorSetSession(int32_t) override {}
    void setEnabled(bool enabled) override {
        withState([&](MotionServiceState& s) { return s.stepCountEnabled = enabled; });
    }
    bool syncgetEnabled() override {
        return withState([](MotionServiceState& s) { return s.stepCountEnabled; });
    }
    QJStepCountQueryAnswer syncgetQueryStartTimeAndStopTime(double start, double stop) override {
        return withState([&](MotionServiceState& s) {
            s.stepCountQueries.emplace_back(start, stop);
            // The start is moved up to the oldest data: a query from 100 to 400 with
            // stepCountOldest at 250 answers 250 to 400, while one from 300 keeps its start. The
            // totals are the same for any range, and the recorded query keeps the start as it was
            // asked.
            return QJStepCountQueryAnswer{s.stepCountTotals, std::max(start, s.stepCountOldest), stop};
        });
    }
    // Only counts the call: totals, answers and recorded queries stay as they are.
    void reset() override {
        withState([](MotionServiceState& s) { return ++s.stepCountResets; });
    }
    std::optional<std::string> syncgetDbUUID() override {
        return withState([](MotionServiceState& s) { return s.stepCountUuid; });
    }
    QJPedometerDataAnswer syncgetQueryPedometerDataSince(QJStepCountEntry since) override {
        return withState([&](MotionServiceState& s) {
            s.pedometerSinceQueries.push_back(since);
            return s.pedometerAnswer;
        });
    }
    // The bin getters that return directly answer empty lists, and the setters discard what they
    // get. Bins set by a test are reached through getPedometerCalibrationBinsWithReply.
    std::vector<JXPedometerBin> syncgetCopyRawSpeedToKValueBins() override { return {}; }
    std::vector<JXPedometerBin> syncgetCopyStepCadenceToStrideLengthBins() override { return {}; }
    void setRawSpeedToKValueBins(std::vector<JXPedometerBin>) override {}
    void setStepCadenceToStrideLengthBins(std::vector<JXPedometerBin>) override {}
    std::vector<JXPedometerBin> syncgetRawSpeedToKValueDefaultBins() override { return {}; }
    std::vector<JXPedometerBin> syncgetStepCadenceToStrideLengthDefaultBins() override { return {}; }
    bool syncgetIsStrideCalibrationConvergedMedianForSpeed(double) override { return false; }
    void getPedometerCalibrationBinsWithReply(
        int32_t type, QJReply<void(std::optional<std::vector<JXPedometerBin>>)> reply) override {
        auto bins = withState([&](MotionServiceState& s) {
            // Looked up with find, because indexing would add an entry for each type asked about.
            // A type with no entry answers an empty optional, which differs from a type whose list
            // is empty.
            auto it = s.calibrationBins.find(type);
            return it == s.calibrationBins.end() ? std::optional<std::vector<JXPedometerBin>>()
                                                 : std::optional<std::vector<JXPedometerBin>>(it->second);
        });
        reply(bins);
    }
    void
    getPedometerBinsAndHistoryWithReply(QJReply<void(PVArrayRef, PVArrayRef, PVArrayRef)> reply) override {
        // The three arrays are taken under one lock so that they match each other. The reply's
        // parameters share one type, so a change of order here would compile unnoticed: history,
        // K-value bins, stride bins.
        auto arrays = withState([](MotionServiceState& s) {
            return std::make_tuple(s.dumpHistory, s.dumpKValueBins, s.dumpStrideBins);
        });
        reply(std::get<0>(arrays), std::get<1>(arrays), std::get<2>(arrays));
    }
};

// The odometer notifier: its notifications, and elevation deltas answered from the state.
class OdometerDouble final
    : public NotifierDouble<QJOdometerNotifierProtocol, QJOdometerNotifier_Type::NotificationData> {
public:
    QJ_DOUBLE_SILO("QJOdometerNotifier")
    OdometerDouble() : NotifierDouble("QJOdometerNotifier") {}
    void
    querySignificantElevationDeltaFromDateToDateWithReply(double from, double to,
                                                          QJReply<void(PVDictionaryRef)> reply) override {
        PVDictionaryRef answer = withState([&](MotionServiceState& s) {
            // The dates are recorded but do not select the answer, which is the same for any
            // range.
            s.elevationDeltaQueries.push_back({from, to});
            return s.elevationDeltaAnswer;
        });
        reply(answer);
    }
    void updatePhoneWorkoutElevationSubscription(bool) override {}
    void queryCurrentElevationWithReply(QJReply<void(PVDictionaryRef)> reply) override {
        PVDictionaryRef answer = withState([](MotionServiceState& s) {
            // The query has no arguments to keep, so it is counted instead.
            ++s.currentElevationQueries;
            return s.currentElevationAnswer;
        });
        reply(answer);
    }
};

} // namespace

// Hands out the state itself, without a lock. Hold motionServiceMutex() while using it if a double
// may be running, and let go before calling into a double or waiting for its reply, since the
// double needs the same mutex.
MotionServiceState& motionServiceState() {
    return gState;
}
std::mutex& motionServiceMutex() {
    return gMutex;
}
// Assigns a fresh state in place, so references from motionServiceState() stay valid while
// recorded calls and prepared answers are lost. Posters are left alone: a double that has already
// begun can still be posted to.
void resetMotionServiceState() {
    std::lock_guard<std::mutex> lock(gMutex);
    gState = MotionServiceState{};
    gInstalled = false;
}

// Registered again on every call: another suite of the program (or an earlier repetition of the run)
// may have registered a double of its own under one of these names since.
void registerMotionServiceDoubles() {
    // Set before the first registration, so no class is registered while it still reports itself
    // unsupported. The state is not touched, so answers prepared earlier are kept.
    gInstalled = true;
    QJRegisterServiceClass<SensorRecorderDouble>("QJSensorRecorderNotifier");
    QJRegisterServiceClass<CompassDatabaseDouble>("QJCompassDatabase");
    QJRegisterServiceClass<HealthAssessmentDouble>("QJHealthAssessmentNotifier");
    QJRegisterServiceClass<GyroDatabaseDouble>("QJGyroCalibrationDatabase");
    // For the notifier doubles this name has to equal the one given to their constructor. If they
    // differed, the service would be found under one name and its poster under the other.
    QJRegisterServiceClass<VerbenametryDouble>("QJVerbenametryNotifier");
    QJRegisterServiceClass<MediatorDouble>("QJMotionStateMediator");
    QJRegisterServiceClass<OnBodyDouble>("QJOnBodyNotifier");
    QJRegisterServiceClass<StepCountDouble>("QJStepCountNotifier");
    QJRegisterServiceClass<MotionStateDouble>("QJMotionState");
    QJRegisterServiceClass<OdometerDouble>("QJOdometerNotifier");
    QJRegisterServiceClass<SpringTrackingDouble>("QJSpringTrackingNotifier");
}

// Returns false if no poster has that name: the double has not begun, has ended, or is a plain
// service double. True means only that the delivery was queued on the silo; clients may not have
// been called yet. The data must be non-null and of the service's own payload type, such as
// QJMotionActivity for "QJMotionState".
bool postMotionNotification(const char* service, int32_t n, const void* data) {
    std::function<void(int32_t, const void*)> poster;
    {
        std::lock_guard<std::mutex> lock(gPostersMutex);
        auto it = posters().find(service);
        if (it == posters().end())
            return false;
        // Copied out so that the poster runs without gPostersMutex. If endService erases the entry
        // in the meantime, this copy stays callable and its weak reference decides whether
        // anything is delivered.
        poster = it->second;
    }
    poster(n, data);
    return true;
}

} // namespace qjtest
