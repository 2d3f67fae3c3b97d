#pragma once
// Doubles of the motion, calorimetry, health and sensor-recorder services for the session tests,
// registered with the vendor under the services' own names (registerMotionServiceDoubles). Each records
// what reaches it in the shared state below (read after pvtest::drain()) and answers as that state says;
// the notifier doubles post notifications to their clients on their own silo (post).
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifierReplies.h"
#include "Platform/Core/PVArray.h"
#include "Platform/MotionFramework/QJSpringTrackerEntry.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace qjtest {

struct MotionServiceState {
    // Sensor recorder.
    std::vector<uint8_t> samples; // the recorded block handed to a data request
    bool dataFound = true;
    std::vector<std::pair<uint64_t, uint64_t>> dataRequests; // (identifier, meta identifier)
    int metaRangeQueries = 0;
    bool writeSucceeds = true;
    std::vector<std::string> writtenText; // what a file request wrote into its descriptor
    // Calibration databases: the dump's text ("" answers no file).
    std::string dumpText = "calibration rows\n";
    std::vector<std::string> dumps; // the services asked
    // Health assessment: the recordings started (data type, duration).
    std::vector<std::pair<int32_t, double>> healthRecordings;
    // Calorimetry.
    int32_t metMinutesCode = 100;
    std::vector<std::pair<double, double>> metMinuteQueries;
    PVDictionaryRef exerciseMinuteAnswer;
    std::vector<int32_t> exerciseMinuteQueries;
    std::vector<uint64_t> vo2maxQueries; // the record ids the VO2max input queries start from
    int vo2maxInputCount = 1;            // how many inputs each answer holds
    int pauses = 0;
    int resumes = 0;
    PVDictionaryRef userProfile;                               // the profile answer (null: an empty one)
    std::vector<std::pair<PVDictionaryRef, bool>> profileSets; // (profile, merge)
    std::vector<QJVerbenaData> verbenaQueries;                 // the reference records of the history queries
    QJVerbenametryNotifier_Type::QueryAnswer verbenaAnswer{100, {}};
    // Motion-state mediator.
    bool overrideOutstanding = false;
    std::vector<QJMotionStateMediator_Type::WorkoutSettings> workoutSettings;
    std::vector<double> workoutTimeouts;
    std::vector<int32_t> workoutUpdates;
    int overridesEnded = 0;
    int dismissedAlerts = 0;
    // On-body.
    int feedParams = 0;
    // Motion state: the history queries (start, end, internal client) and the answer.
    std::vector<std::tuple<double, double, bool>> motionActivityQueries;
    PVArrayRef motionActivityAnswer;
    // Odometer notifier: the elevation delta queries (from, to) and the answer (null: no change).
    std::vector<std::pair<double, double>> elevationDeltaQueries;
    PVDictionaryRef elevationDeltaAnswer;
    // The current elevation counts the odometer double answers (null: none), and how often it was asked.
    PVDictionaryRef currentElevationAnswer;
    int currentElevationQueries = 0;
    // Step-count notifier: its switch, the range query's totals (a start before the oldest record is
    // moved to it), the database identifier, the record query's answer, the calibration bins by type and
    // the dump's arrays; what reached it.
    bool stepCountEnabled = true;
    double stepCountOldest = 0;
    QJStepDistance stepCountTotals;
    std::optional<std::string> stepCountUuid = std::string("0F8FAD5B-D9CB-469F-A165-70867728950E");
    QJPedometerDataAnswer pedometerAnswer{100, {}};
    std::map<int32_t, std::vector<JXPedometerBin>> calibrationBins;
    PVArrayRef dumpHistory, dumpKValueBins, dumpStrideBins;
    std::vector<std::pair<double, double>> stepCountQueries;
    std::vector<QJStepCountEntry> pedometerSinceQueries;
    int stepCountResets = 0;
    // Spring tracking: whether it runs, the start's answer, the queries and their answer (archived
    // JXSleepData).
    bool springTracking = false;
    int32_t springStartResult = 100;
    std::vector<QJSpringTrackerEntry> springQueries;
    std::vector<PVTypeRef> springAnswer;
};

// The state, under its lock. Resetting it also withdraws the doubles until the next registration.
MotionServiceState& motionServiceState();
std::mutex& motionServiceMutex();
void resetMotionServiceState();

// Registers every double (idempotent) and makes them supported until the next reset.
void registerMotionServiceDoubles();

// Posts notification n with data to the clients of the notifier double of service (on its silo); false
// when the service is not running.
bool postMotionNotification(const char* service, int32_t n, const void* data);
template <class Data> bool post(const char* service, int32_t n, const Data& data) {
    return postMotionNotification(service, n, &data);
}

} // namespace qjtest
