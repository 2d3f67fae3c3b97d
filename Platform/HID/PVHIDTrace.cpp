/*
 * Reads and writes sensor traces as text, either whole in memory or from a file as it plays.
 * TraceLineParser holds the line rules for both: parseTrace collects each sample, while
 * TraceFile::open checks the entire file once and keeps just the last sample of each sensor.
 * TraceFile::latest then reads forward to the time asked for and rewinds when time goes back, so
 * memory does not grow with the number of samples. Sensors are referred to by their index in the
 * sensor list, and a sensor has to be declared before its first sample.
 */
#include "Platform/HID/PVHIDTrace.h"

#include "Platform/Core/PVData.h"
#include "Platform/Core/PVError.h"
#include "Platform/Log/PVFileIO.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

namespace pvsim::HID {

namespace {

// The words are views into the line, so they are valid as long as its text is. Runs of blanks and
// tabs count as one separator and yield no empty words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool parseNumber(std::string_view text, double& out) {
    if (text.empty() || text.size() > 64)
        return false;
    const char* first = text.data();
    // std::from_chars takes a minus sign but no leading plus, so the plus is skipped here.
    if (*first == '+')
        ++first;
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), out);
    // The whole word has to be consumed, which refuses "1.5x", and the finite check refuses "inf"
    // and "nan", which std::from_chars accepts.
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

// Takes decimal, or hexadecimal after 0x: "0x1F" gives 31. A bare "0x" is too short for the
// prefix, is read as decimal and is refused at the "x". The maximum has to fit 32 bits, because
// the result is narrowed to that.
bool parseUnsigned(std::string_view text, uint64_t maximum, uint32_t& out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Sixteen digits fit 64 bits in either base, so the value is compared with the maximum without
    // overflowing first.
    if (text.empty() || text.size() > 16)
        return false;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || value > maximum)
        return false;
    out = uint32_t(value);
    return true;
}

bool validName(std::string_view name) {
    if (name.empty() || name.size() > 32)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return false;
    return true;
}

bool parseHex(std::string_view text, std::vector<uint8_t>& out) {
    if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > kTraceMaxPayloadBytes)
        return false;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t byte = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        // Both digits have to be consumed: "1F" gives 31, while "1G" stops after one digit and is
        // refused. Bytes already appended stay in out, so a caller discards it on failure.
        if (ec != std::errc() || end != text.data() + i + 2)
            return false;
        out.push_back(byte);
    }
    return true;
}

TraceParseResult fail(size_t line, const char* reason) {
    TraceParseResult result;
    result.error = reason;
    result.errorLine = line;
    return result;
}

// The rules of the trace's lines, one line at a time, for a text in memory and for a file read as it
// plays. A sample line's sample goes to the caller; sensor lines build the sensor list.
class TraceLineParser {
public:
    // replay: the file is read once more to play it; its sensors are known and their lines skipped.
    explicit TraceLineParser(std::vector<TraceSensor>& sensors, bool replay = false)
        : fSensors(sensors), fReplay(replay) {
        // On replay the sensors are already known, and indexing them here lets sample lines find
        // them although their declarations are skipped. For a first reading the list is empty.
        for (size_t i = 0; i < fSensors.size(); ++i)
            fNames.emplace(fSensors[i].name, i);
        fPayloadSensor.assign(fSensors.size(), -1);
    }

    // Sample: sample holds the line's sample. Skipped: a comment, blank or sensor line.
    enum class Line { Sample, Skipped, Refused };
    // Checks one line against the rules and against the lines before it: offsets may not decrease
    // and a sensor keeps to one kind of sample. After Refused, reason() tells why and the callers
    // stop reading.
    Line parse(std::string_view line, TraceSample& sample) {
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kTraceMaxLineBytes)
            return refuse("line too long");
        auto parts = words(line);
        if (parts.empty() || parts[0][0] == '#')
            return Line::Skipped;
        // On replay the names are already in fNames, so parsing the declarations again would
        // refuse them as declared twice.
        if (parts[0] == "sensor")
            return fReplay ? Line::Skipped : sensorLine(parts);
        if (parts.size() < 3)
            return refuse("a sample has an offset, a sensor and at least one value");
        // The check for three words comes first, as the unsigned subtraction would wrap for a line
        // of one word.
        if (parts.size() - 2 > kTraceMaxValues)
            return refuse("too many values");
        if (fSamples >= kTraceMaxSamples)
            return refuse("too many samples");
        // The caller may pass the same object again, and values are appended to it, so leftovers
        // of an earlier line have to go.
        sample = TraceSample();
        if (!parseNumber(parts[0], sample.offset) || sample.offset < 0 || sample.offset > kTraceMaxOffset)
            return refuse("bad offset");
        // Equal offsets are allowed. TraceFile::latest relies on this order to stop at the first
        // sample later than its time.
        if (sample.offset < fLastOffset)
            return refuse("offset goes back");
        auto found = fNames.find(parts[1]);
        if (found == fNames.end())
            return refuse("unknown sensor");
        sample.sensor = found->second;
        const bool payload = parts[2] == "payload";
        // The sensor's first sample settles the kind: after "0.1 name 3.5", a line "0.2 name
        // payload 0A" is refused.
        if (fPayloadSensor[sample.sensor] >= 0 && fPayloadSensor[sample.sensor] != int(payload))
            return refuse("a sensor's samples are all payloads or all values");
        fPayloadSensor[sample.sensor] = int(payload);
        if (payload) {
            if (fSensors[sample.sensor].eventType != kTraceVendorEventType)
                return refuse("a payload belongs to a sensor of event type 1");
            if (parts.size() != 4 || !parseHex(parts[3], sample.payload))
                return refuse("a payload is one word of 1 to 1024 bytes in hexadecimal");
        } else {
            for (size_t i = 2; i < parts.size(); ++i) {
                double value = 0;
                if (!parseNumber(parts[i], value))
                    return refuse("bad value");
                sample.values.push_back(value);
            }
        }
        fLastOffset = sample.offset;
        ++fSamples;
        return Line::Sample;
    }

    // The reasons are string literals, so the pointer stays valid after the parser is gone.
    const char* reason() const { return fReason; }

private:
    Line refuse(const char* reason) {
        fReason = reason;
        return Line::Refused;
    }

    Line sensorLine(const std::vector<std::string_view>& parts) {
        if (parts.size() != 5)
            return refuse("a sensor line has a name, a usage page, a usage and an event type");
        TraceSensor sensor;
        if (!validName(parts[1]))
            return refuse("bad sensor name");
        if (fNames.count(parts[1]))
            return refuse("sensor declared twice");
        if (fSensors.size() >= kTraceMaxSensors)
            return refuse("too many sensors");
        if (!parseUnsigned(parts[2], UINT32_MAX, sensor.usagePage) ||
            !parseUnsigned(parts[3], UINT32_MAX, sensor.usage))
            return refuse("bad usage pair");
        if (!parseUnsigned(parts[4], 0xFFFF, sensor.eventType))
            return refuse("bad event type");
        sensor.name = std::string(parts[1]);
        // The index is the list's size before the push, so fNames, fPayloadSensor and fSensors
        // stay in step.
        fNames.emplace(sensor.name, fSensors.size());
        fPayloadSensor.push_back(-1);
        fSensors.push_back(std::move(sensor));
        return Line::Skipped;
    }

    std::vector<TraceSensor>& fSensors;
    const bool fReplay;
    // The transparent comparison lets a string view be looked up without building a string.
    std::map<std::string, size_t, std::less<>> fNames;
    std::vector<int> fPayloadSensor; // per sensor: -1 no sample yet, 0 values, 1 payloads
    double fLastOffset = 0;
    size_t fSamples = 0;
    const char* fReason = "";
};

} // namespace

TraceParseResult parseTrace(std::string_view text) {
    if (text.size() > kTraceMaxBytes)
        return fail(0, "trace too large");
    TraceParseResult result;
    TraceLineParser parser(result.trace.sensors);
    size_t lineNumber = 0;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(position, end - position);
        // Steps over the newline. A last line without one is still parsed, and a newline at the
        // very end adds no further line.
        position = end + 1;
        ++lineNumber;
        TraceSample sample;
        switch (parser.parse(line, sample)) {
        case TraceLineParser::Line::Refused:
            return fail(lineNumber, parser.reason());
        case TraceLineParser::Line::Sample:
            result.trace.samples.push_back(std::move(sample));
            break;
        case TraceLineParser::Line::Skipped:
            break;
        }
    }
    return result;
}

TraceParseResult loadTrace(const std::string& path) {
    PVError error;
    PVDataRef data = PVDataCreateWithContentsOfFile(path, kTraceMaxBytes, &error);
    if (!data)
        return fail(0, error.description.empty() ? "unreadable" : error.description.c_str());
    return parseTrace(std::string_view(reinterpret_cast<const char*>(data->bytes()), data->length()));
}

struct TraceFile::Impl {
    // Samples are ranked by stamp, not offset: several may share an offset, and one carried over
    // from the previous round has a larger offset than the new round's first samples.
    struct Held {
        TraceSample sample;
        uint64_t stamp = 0; // later samples have greater stamps
        bool present = false;
    };

    // One byte above the parser's own limit leaves room for a carriage return, which the parser
    // strips before it measures the line.
    PVLineReader reader{kTraceMaxLineBytes + 1};
    std::vector<TraceSensor> sensors;
    size_t count = 0;
    double first = 0, last = 0;
    std::vector<Held> loopEnd; // per sensor: its last sample of the file
    std::vector<Held> current; // per sensor: its latest sample at the cursor
    std::unique_ptr<TraceLineParser> parser;
    TraceSample pending;
    bool hasPending = false, ended = false;
    // Below every valid offset, so a first request at time 0 or later reads on without another
    // rewind.
    double cursor = -1;
    uint64_t stamp = 0;
    std::string failure;

    // The next sample of the file into pending; false at its end or on a failure.
    bool readSample() {
        hasPending = false;
        for (std::string line;;) {
            const auto result = reader.next(line);
            if (result == PVLineReader::Result::End) {
                ended = true;
                return false;
            }
            if (result != PVLineReader::Result::Line)
                return fail(result == PVLineReader::Result::TooLong ? "line too long" : "unreadable");
            // The same rules passed the file when it was opened, so a refusal here means that its
            // content has changed since.
            switch (parser->parse(line, pending)) {
            case TraceLineParser::Line::Sample:
                hasPending = true;
                return true;
            case TraceLineParser::Line::Refused:
                return fail(parser->reason());
            case TraceLineParser::Line::Skipped:
                break;
            }
        }
    }

    bool fail(const std::string& reason) {
        // The first reason is kept. Nothing clears it, so latest returns null from then on.
        if (failure.empty())
            failure = reason;
        ended = true;
        return false;
    }

    void rewind() {
        if (!reader.seek(0)) {
            fail("unreadable");
            return;
        }
        // A new parser starts again at offset 0 with no samples counted; the old one would refuse
        // the new round's first sample as going back.
        parser = std::make_unique<TraceLineParser>(sensors, true);
        // The loop goes round: the file's last samples are the latest until the new round's come, in
        // the order they had.
        std::vector<size_t> order;
        for (size_t i = 0; i < loopEnd.size(); ++i)
            if (loopEnd[i].present)
                order.push_back(i);
        std::sort(order.begin(), order.end(),
                  [this](size_t a, size_t b) { return loopEnd[a].stamp < loopEnd[b].stamp; });
        current.assign(sensors.size(), Held());
        // Stamps are renumbered in their old order and keep growing. If sensor 0 ended with stamp
        // 7 and sensor 1 with 4, the first rewind gives sensor 1 stamp 1 and sensor 0 stamp 2, and
        // the next sample read gets 3, ahead of both.
        for (size_t i : order) {
            current[i] = loopEnd[i];
            current[i].stamp = ++stamp;
        }
        hasPending = ended = false;
        cursor = -1;
    }
};

// Goes through the whole file before any of it plays, so a bad line is reported with its number
// here. Samples are dropped as they are read, except for each sensor's last one, which rewind
// needs.
std::unique_ptr<TraceFile> TraceFile::open(const std::string& path, TraceParseResult& result) {
    result = TraceParseResult();
    auto impl = std::make_unique<Impl>();
    std::string error;
    if (!impl->reader.open(path, &error)) {
        result = fail(0, error.c_str());
        return nullptr;
    }
    if (impl->reader.size() > kTraceMaxBytes) {
        result = fail(0, "trace too large");
        return nullptr;
    }
    TraceLineParser parser(impl->sensors);
    size_t lineNumber = 0;
    uint64_t sequence = 0;
    for (std::string line;;) {
        const auto read = impl->reader.next(line);
        if (read == PVLineReader::Result::End)
            break;
        ++lineNumber;
        if (read != PVLineReader::Result::Line) {
            result = fail(lineNumber, read == PVLineReader::Result::TooLong ? "line too long" : "unreadable");
            return nullptr;
        }
        TraceSample sample;
        const auto parsed = parser.parse(line, sample);
        if (parsed == TraceLineParser::Line::Refused) {
            result = fail(lineNumber, parser.reason());
            return nullptr;
        }
        if (parsed != TraceLineParser::Line::Sample)
            continue;
        if (impl->count++ == 0)
            impl->first = sample.offset;
        impl->last = sample.offset;
        // Sensor lines may stand between samples, so the list can have grown since the last
        // sample.
        impl->loopEnd.resize(impl->sensors.size());
        auto& held = impl->loopEnd[sample.sensor];
        held.sample = std::move(sample);
        held.stamp = ++sequence;
        held.present = true;
    }
    // Covers sensors declared after the last sample, and files without samples.
    impl->loopEnd.resize(impl->sensors.size());
    result.trace.sensors = impl->sensors;
    // Puts the cursor before the first sample with the file's last samples as the current ones, so
    // a time before the first offset is answered from the end of the file. A failed seek shows in
    // failed(), not in result.
    impl->rewind();
    return std::unique_ptr<TraceFile>(new TraceFile(std::move(impl)));
}

TraceFile::TraceFile(std::unique_ptr<Impl> impl) : fImpl(std::move(impl)) {}
// Defined here, where Impl is complete, as std::unique_ptr needs that to delete it.
TraceFile::~TraceFile() = default;

const std::vector<TraceSensor>& TraceFile::sensors() const {
    return fImpl->sensors;
}
size_t TraceFile::sampleCount() const {
    return fImpl->count;
}
double TraceFile::firstOffset() const {
    return fImpl->first;
}
double TraceFile::lastOffset() const {
    return fImpl->last;
}
const std::string& TraceFile::failed() const {
    return fImpl->failure;
}

// With samples at 0, 0.5 and 1, a request for 0.7 takes in the first two and leaves the third
// pending; 1.2 then takes that one, and 0.1 after it rewinds. The pointer leads into the current
// samples, so a later call may change what it points to.
const TraceSample* TraceFile::latest(const std::vector<size_t>& sensors, double t) {
    Impl& d = *fImpl;
    if (!d.failure.empty())
        return nullptr;
    if (t < d.cursor)
        d.rewind();
    for (;;) {
        // readSample also returns false at the plain end of the file; just a failure ends the
        // call, while at the end the samples held so far still answer.
        if (!d.hasPending && !d.ended && !d.readSample() && !d.failure.empty())
            return nullptr;
        // A sample exactly at t counts as reached. A later one stays pending for the next call.
        if (!d.hasPending || d.pending.offset > t)
            break;
        auto& held = d.current[d.pending.sensor];
        held.sample = std::move(d.pending);
        held.stamp = ++d.stamp;
        held.present = true;
        d.hasPending = false;
    }
    d.cursor = t;
    const Impl::Held* best = nullptr;
    // Of the sensors asked for, the one read last wins, also among equal offsets. Indexes out of
    // range and sensors without a sample are passed over, so the result can be null.
    for (size_t sensor : sensors)
        if (sensor < d.current.size() && d.current[sensor].present &&
            (!best || d.current[sensor].stamp > best->stamp))
            best = &d.current[sensor];
    return best ? &best->sample : nullptr;
}

std::string formatTrace(const Trace& trace) {
    std::string out;
    char buffer[64];
    for (const auto& sensor : trace.sensors) {
        std::snprintf(buffer, sizeof buffer, " 0x%X 0x%X %u\n", sensor.usagePage, sensor.usage,
                      sensor.eventType);
        out += "sensor " + sensor.name + buffer;
    }
    for (const auto& sample : trace.samples) {
        // Seventeen significant digits bring a double back exactly when the text is parsed again.
        std::snprintf(buffer, sizeof buffer, "%.17g", sample.offset);
        out += buffer;
        out += ' ';
        // An index outside the sensor list is written as "?", which is no valid sensor name, so
        // parseTrace refuses such a line.
        out += sample.sensor < trace.sensors.size() ? trace.sensors[sample.sensor].name : std::string("?");
        for (double value : sample.values) {
            std::snprintf(buffer, sizeof buffer, " %.17g", value);
            out += buffer;
        }
        if (!sample.payload.empty()) {
            out += " payload ";
            for (uint8_t byte : sample.payload) {
                // Two digits for each byte, such as 0A for 10, because parseHex reads the payload
                // in pairs.
                std::snprintf(buffer, sizeof buffer, "%02X", byte);
                out += buffer;
            }
        }
        out += '\n';
    }
    return out;
}

} // namespace pvsim::HID
