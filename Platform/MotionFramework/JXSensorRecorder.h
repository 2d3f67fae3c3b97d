#pragma once
// JXSensorRecorder: the motion framework's sensor recorder, the platform's long-running recording of the
// accelerometer and gyroscope. A client asks for a sample rate of each sensor (the request can be
// refused); while a rate is set the platform records that sensor's samples, and any client reads back the
// recorded samples of a date range, oldest first, in batches.
//
// On this platform the recording is a file below the root, "/var/mobile/Library/Caches/
// com.veltrix.vantaged/SensorRecorder/samples.txt" (0600, its folder 0700), one sample a line:
//
//   accel <time> <x> <y> <z>      (absolute seconds; g)
//   gyro <time> <x> <y> <z>       (absolute seconds; rad/s)
//
// '#' lines and blank lines are skipped. The file is read as outside input: a line that does not read
// as above, or holds a value that is not a finite number, is skipped (counted in malformedLines), so a
// damaged line loses only itself. The simulation (pvsim::SensorRecorder) writes the samples of the
// sensor simulation into it while a rate is set, or points the reader at a fixture of the same format.
// Any thread; each object is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct JXSensorRecorderSample {
    double startTime = 0; // absolute seconds
    double x = 0, y = 0, z = 0;
};

enum class JXSensorRecorderKind { Accelerometer, Gyroscope };

// The samples of one sensor in one date range, oldest first, handed out in batches.
class JXSensorRecorderList {
public:
    explicit JXSensorRecorderList(std::vector<JXSensorRecorderSample> samples)
        : fSamples(std::move(samples)) {}
    // Up to max samples into batch (replacing its contents); false once none is left.
    bool nextBatch(std::vector<JXSensorRecorderSample>& batch, size_t max = 700);
    size_t count() const { return fSamples.size(); }

private:
    std::vector<JXSensorRecorderSample> fSamples;
    size_t fNext = 0;
};

class JXSensorRecorder {
public:
    static constexpr int32_t kMaxRate = 200;

    JXSensorRecorder() = default;

    // Samples per second, 1 to kMaxRate (0 stops recording that sensor); false when refused.
    bool setAccelSampleRate(int32_t rate);
    bool setGyroSampleRate(int32_t rate);
    // The recorded samples with from <= startTime <= to, oldest first.
    std::unique_ptr<JXSensorRecorderList> accelerometerDataFromDate(double from, double to);
    std::unique_ptr<JXSensorRecorderList> gyroDataFromDate(double from, double to);

    // The recording file's path below the current root (or the simulation's fixture).
    static std::string recordingPath();
};

// The reader of the recording format: the samples of kind within [from, to] in time order (a stable sort
// of the file's order), and the count of lines skipped.
struct JXSensorRecorderParse {
    std::vector<JXSensorRecorderSample> samples;
    size_t malformedLines = 0;
};
JXSensorRecorderParse JXSensorRecorderParseText(std::string_view text, JXSensorRecorderKind kind, double from,
                                                double to);
// One sample's line.
std::string JXSensorRecorderFormatLine(JXSensorRecorderKind kind, const JXSensorRecorderSample& sample);

namespace pvsim::SensorRecorder {
// No refusal, no fixture, no rates.
void reset();
// Rate requests are refused (true) or granted.
void setRefusesRates(bool refuses);
// The rates in force (0: not recording).
int32_t accelRate();
int32_t gyroRate();
// Reads come from this file instead of the recording ("" returns to the recording).
void useFixture(const std::string& path);
// The sensor simulation's sample: appended to the recording while its sensor's rate is set; false when
// not recording it or the file cannot be written (logged).
bool record(JXSensorRecorderKind kind, const JXSensorRecorderSample& sample);
} // namespace pvsim::SensorRecorder
