#pragma once
// The light health-data framework's heart-rate manager: a stream of heart-rate samples that a client stops,
// switches to opportunistic delivery (samples only when the sensor happens to run) or to streaming, with a
// data handler called on the delivery queue it names; and the user's workout session it is told about.
// The framework is loaded at first use and stays loaded for the process; a device whose profile describes
// a build without a user interface ("ReleaseType" "NonUI") has none.
//
// On this platform the sensor is simulated (pvsim::HeartRate below). Its samples (heart rate, confidence,
// mode 1 to 4, context 0 to 6, or an error) come from the device profile's heart-rate script, played on
// the platform clock from the framework's loading on, or from tests. While a manager streams it gets every
// sample; while opportunistic, at most one script sample every kOpportunisticInterval seconds (every test
// sample); stopped, none. No device and no network is touched. Any thread; the handler runs on the
// delivery queue (the simulation's own queue while none is set).
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct PVHeartRateData {
    double heartRate = 0; // beats per minute
    double confidence = 0;
    int32_t mode = 1;    // 1 to 4
    int32_t context = 0; // 0 to 6
};

struct PVHeartRateError {
    long code = 0;
    std::string description;
};

// data or error absent; both may be absent or present.
using PVHeartRateDataHandler = std::function<void(const std::optional<PVHeartRateData>& data,
                                                  const std::optional<PVHeartRateError>& error)>;

class PVHeartRateManager {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    enum Delivery : int32_t { kDeliveryStopped = 0, kDeliveryOpportunistic = 1, kDeliveryStreaming = 2 };
    static constexpr double kOpportunisticInterval = 60;

    // A manager of the loaded framework; null where the device has none.
    static std::shared_ptr<PVHeartRateManager> create();
    ~PVHeartRateManager();

    // Stops every delivery; the status (0: stopped).
    int stopUpdates();
    void startOpportunisticUpdates();
    void startStreamingUpdates(uint32_t options);
    void setDeliveryQueue(PVDispatchQueueRef queue);
    void setDataHandler(PVHeartRateDataHandler handler);
    void setUserWorkoutSession(int32_t activityCode, bool indoor);

    Delivery delivery() const;
    // From the simulated sensor: delivers the sample when the delivery lets it through.
    void deliver(const std::optional<PVHeartRateData>& data, const std::optional<PVHeartRateError>& error,
                 bool fromScript);

    explicit PVHeartRateManager(Passkey) {}

private:
    mutable std::mutex fMutex;
    Delivery fDelivery = kDeliveryStopped;
    PVDispatchQueueRef fQueue;
    std::shared_ptr<PVHeartRateDataHandler> fHandler;
    double fLastOpportunistic = 0;
    bool fDeliveredOpportunistic = false;
};

// The simulated heart-rate sensor. The device profile's "HeartRate" dictionary may name "Script" (a
// resource name such as "Health/heart-rate.txt", or an absolute path): a timed script
// (Platform/Sim/PVSimScript.h: one line each, "<seconds> <kind> <key>=<value> ...", its "repeat" line
// playing it again) of the sensor's samples, played from the framework's loading, or from the world
// clock when the profile has one (Platform/Device/PVWorldClock.h):
//   <s> sample hr=<bpm> confidence=<0..1> mode=<1..4> context=<0..6>   (missing keys: 0, mode 1)
//   <s> nodata                                                          (a delivery without data)
//   <s> error code=<n>                                                  (an error without data)
// A line that cannot be read (no time, time outside 0..1e6 s, unknown kind, a field that is no finite
// number, longer than 4096 bytes) is skipped with a log line. Any thread.
namespace pvsim::HeartRate {

// What the managers were asked, in order: "stop", "opportunistic", "streaming options=<n>",
// "workout activity=<code> indoor=<0|1>", "queue", "handler", "load".
std::vector<std::string> journal();
void clearJournal();
// Delivers to every live manager that streams or is opportunistic (a test's samples are never thinned).
void post(const PVHeartRateData& data);
void postError(long code, const std::string& description);
void postNoData();
// Plays a script (as the profile names one) from now on; false when it cannot be read.
bool playScript(const std::string& script);
// The parse of one script line: false (with why) for a line the player skips.
struct ScriptSample {
    double at = 0;
    std::optional<PVHeartRateData> data;
    std::optional<PVHeartRateError> error;
};
bool parseScriptLine(const std::string& line, ScriptSample& out, std::string& why);
// How many managers live.
size_t managerCount();
// Drops the script lines still to come, the journal, and forgets that the framework was loaded.
void reset();

} // namespace pvsim::HeartRate
