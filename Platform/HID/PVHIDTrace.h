#pragma once
// Sensor traces of the simulated HID event system: text files with one sample per line, played on the
// platform clock at the rate each service's "ReportInterval" asks for (Platform/HID/PVHIDSim.h).
//
//   # comment lines and blank lines are skipped
//   sensor <name> <usage page> <usage> <event type>
//   <offset> <name> <value> <value> ...
//   <offset> <name> payload <hex bytes>
//
// A "sensor" line names a sensor and the service it plays on (usage page and usage, decimal or 0x
// hexadecimal, 0 to 0xFFFFFFFF) and the event type of its events (0 to 0xFFFF); it comes before the
// sensor's first sample, and a name is declared once. name: 1 to 32 letters, digits, '-' or '_'.
// offset: seconds from the start of the trace, a finite number from 0 to 86400, never less than the
// offset of the line before. The values are the event's fields in order ((type << 16) | 0, | 1, ...),
// finite numbers, 1 to 16 of them.
// A "payload" sample is a vendor-defined event (what a coprocessor's device-motion service sends): its
// bytes as pairs of hexadecimal digits, 1 to 1024 bytes, on a sensor of event type 1; a sensor's samples
// are all payloads or all values.
//
// The parser reads outside input: anything else is refused with the line number and a reason, nothing
// is half-read. Limits: 16 MiB of text, 1048576 samples, 16 sensors, 4 KiB a line.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pvsim::HID {

struct TraceSensor {
    std::string name;
    uint32_t usagePage = 0;
    uint32_t usage = 0;
    uint32_t eventType = 0;
};

struct TraceSample {
    double offset = 0;
    size_t sensor = 0; // index into Trace::sensors
    std::vector<double> values;
    std::vector<uint8_t> payload = {}; // a vendor-defined event's bytes (then values is empty)
};

struct Trace {
    std::vector<TraceSensor> sensors;
    std::vector<TraceSample> samples;
};

struct TraceParseResult {
    Trace trace;
    std::string error; // empty when the text was read whole
    size_t errorLine = 0;
    bool ok() const { return error.empty(); }
};

constexpr size_t kTraceMaxBytes = size_t(16) << 20;
constexpr size_t kTraceMaxSamples = size_t(1) << 20;
constexpr size_t kTraceMaxSensors = 16;
constexpr size_t kTraceMaxValues = 16;
constexpr size_t kTraceMaxLineBytes = 4096;
constexpr size_t kTraceMaxPayloadBytes = 1024;
constexpr uint32_t kTraceVendorEventType = 1;
constexpr double kTraceMaxOffset = 86400;

TraceParseResult parseTrace(std::string_view text);
// Reads and parses a file (refused when larger than kTraceMaxBytes or unreadable).
TraceParseResult loadTrace(const std::string& path);
// The text form of a trace, which parseTrace reads back to the same trace.
std::string formatTrace(const Trace& trace);

// A trace file played as it is read, so that a trace of any length holds one sample a sensor in memory.
// open() reads the file through once with the rules above (refused whole, with the line number and the
// reason, as loadTrace refuses it) and keeps only its sensors, its count and span of samples and the last
// sample of each sensor; latest() then reads the samples again as the play moves on. One thread at a
// time (the player's lock).
class TraceFile {
public:
    // Null with result's error and line when the file is refused.
    static std::unique_ptr<TraceFile> open(const std::string& path, TraceParseResult& result);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    const std::vector<TraceSensor>& sensors() const;
    size_t sampleCount() const;
    double firstOffset() const;
    double lastOffset() const;
    // The latest sample of any of the sensors at offset t of the trace, the last one of the file when t
    // lies before all of theirs (a loop that went round). Reading moves forward; a t before the one of
    // the call before reads the file again from its start. Null when none of the sensors has a sample, or
    // when the file cannot be read on (it changed since it was opened: logged once by the caller's
    // failed() check).
    const TraceSample* latest(const std::vector<size_t>& sensors, double t);
    // Set once reading on failed; the reason.
    const std::string& failed() const;

    struct Impl;

private:
    explicit TraceFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> fImpl;
};

} // namespace pvsim::HID
