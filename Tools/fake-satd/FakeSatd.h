#pragma once
// pvsim::FakeSatd: a GNSS daemon for tests and the demo, listening as "com.veltrix.satd" over the
// platform's IPC. It sends a STATUS indication on every connection message, answers every request with
// a Response of its type (kSuccess unless scripted), brings START_COMPLETED after START, STOP_COMPLETED
// after STOP and TIME_TRANSFER_DATA after a time-pulse request, ends on EXIT, and while started replays
// a trace of fixes, one PVTM per epoch. Tests script it: a result per request type, no answer, a late or
// a mismatched answer, bad bytes, no STATUS, going away and coming back; every request is journalled.
//
// All its work runs on its own serial queue; its clocks are Platform/Time's, so on the virtual clock the
// epochs and late answers come exactly when the test moves the clock. The journal and the script guard
// themselves; any thread may call.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pvsim {

// One epoch of a trace (Resources/GNSS/*.jsonl, one JSON object per line).
struct FakeSatdEpoch {
    double time = 0; // seconds from the start of the trace
    double latitude = 0, longitude = 0, altitude = 0, undulation = 0;
    double semiMajor = 5, semiMinor = 5, azimuth = 0, verticalUncertainty = 10;
    double speed = 0, speedUncertainty = 0.5, course = 0, courseUncertainty = 10;
    double verticalVelocity = 0, verticalVelocityUncertainty = 1;
    int32_t content = 5;      // proto::gnss::GnssContent
    int32_t reliability = 50; // proto::gnss::Reliability
    int32_t technique = 3;    // proto::gnss::EstimationTechnology
    uint32_t source = 1;
    uint64_t spoofingFlags = 0;
};
// Reads a trace; false with the line number in error for a line that is no such object.
bool readFakeSatdTrace(const std::string& path, std::vector<FakeSatdEpoch>& epochs, std::string* error);

// Reads measurement reports (MeasurementReportCallbackContents), one per line in protobuf text format
// (Resources/GNSS/*.meas.txtpb), as serialized bytes; false with the line number for one that is not.
bool readFakeSatdMeasurements(const std::string& path, std::vector<std::string>& reports, std::string* error);

struct FakeSatdRequest {
    int32_t type = 0;
    uint64_t requestNumber = 0;
    uint64_t timeNs = 0;
    std::string bytes; // the serialized Request
};

class FakeSatd {
public:
    enum class Answer : uint8_t {
        Result,     // a Response of the request's type with the scripted result
        None,       // no answer at all
        Late,       // the Response after the scripted delay
        Mismatched, // a Response of the scripted other type
        BadBytes,   // bytes under "satdResponse" that do not parse
    };
    struct Script {
        Answer answer = Answer::Result;
        int32_t result = 1; // proto::gnss::Result
        double delaySeconds = 0;
        int32_t otherType = 0;
    };

    explicit FakeSatd(std::string serviceName = "com.veltrix.satd");
    ~FakeSatd();
    FakeSatd(const FakeSatd&) = delete;
    FakeSatd& operator=(const FakeSatd&) = delete;

    bool start(std::string* error = nullptr); // binds and listens
    void goAway(); // the daemon and its endpoint are gone: every connection closes, nobody listens
    // The daemon process ends and the system relaunches it on demand: every connection closes, while the
    // endpoint stays bound (as a launcher holds it), so the next connection reaches the new process.
    void crash();
    bool isListening() const;

    void script(int32_t requestType, Script script);
    void setSendsStatus(bool sends);
    // Epoch k of a session goes out at the session's start + (k + 1) intervals (deadlines counted from the
    // start, never from the send before), cycling through the trace.
    void setTrace(std::vector<FakeSatdEpoch> epochs, double epochIntervalSeconds = 1.0);
    // The trace follows a world's clock instead (start: asked at every receiver start for the machine time
    // of the world's epoch 0, Platform/Device/PVWorldClock.h; 0 for none): epoch k is due at that time +
    // k intervals, so a start sends the world's next epoch whenever the receiver starts.
    void setWorldClock(std::function<uint64_t()> start);
    // Reports sent with the epochs' fixes, cycled; none by default.
    void setMeasurements(std::vector<std::string> reports);
    void setOnExit(std::function<void()> onExit);
    // After answering EXIT, crash(): the daemon ends and is relaunched on demand.
    void setRestartsOnExit(bool restarts);
    // What a network's position request (START_EMERGENCY_POSITION) is answered with. By default a position
    // report of the trace's epoch due next (a point with altitude and uncertainty ellipsoid). With
    // measurements, a control-plane measurement report follows it. With assistanceNeeded, an
    // assistance-needed report comes first and the position report only once the network's assistance
    // (a SET_NW_ASSISTANCE_* or INJECT_FT_ASSISTANCE request) arrives.
    struct EmergencyReports {
        bool measurements = false;
        bool assistanceNeeded = false;
    };
    void setEmergencyReports(EmergencyReports reports);

    // The GNSS daemon's own requests to the device: oscillator calibration data of a type (the protocol's
    // LtlInfoType) and the clock input on or off.
    void sendLtlInfoRequest(int32_t infoType);
    void sendCntinClockControl(bool enable);
    // Raw sends to every connected client (tests of bad input).
    void sendIndication(const std::string& bytes);
    // A dictionary of byte data values, one per key.
    void sendBody(const std::map<std::string, std::string>& entries);

    std::vector<FakeSatdRequest> journal() const;
    void clearJournal();
    size_t connectionMessages() const;
    // The clients connected now (a client's connection counts until the daemon hears it close).
    size_t connectedClients() const;
    size_t epochsSent() const;
    bool started() const;

    struct Impl;

private:
    std::shared_ptr<Impl> fImpl;
};

} // namespace pvsim
