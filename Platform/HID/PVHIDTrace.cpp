#include "Platform/HID/PVHIDTrace.h"

#include "Platform/Core/PVData.h"
#include "Platform/Core/PVError.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

namespace pvsim::HID {

namespace {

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
    if (*first == '+')
        ++first;
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out);
}

bool parseUnsigned(std::string_view text, uint64_t maximum, uint32_t& out) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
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

} // namespace

TraceParseResult parseTrace(std::string_view text) {
    if (text.size() > kTraceMaxBytes)
        return fail(0, "trace too large");
    TraceParseResult result;
    std::map<std::string, size_t, std::less<>> names;
    std::vector<int> payloadSensor; // per sensor: -1 no sample yet, 0 values, 1 payloads
    double lastOffset = 0;
    size_t lineNumber = 0;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        ++lineNumber;
        if (line.size() > kTraceMaxLineBytes)
            return fail(lineNumber, "line too long");
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto parts = words(line);
        if (parts.empty() || parts[0][0] == '#')
            continue;
        if (parts[0] == "sensor") {
            if (parts.size() != 5)
                return fail(lineNumber, "a sensor line has a name, a usage page, a usage and an event type");
            TraceSensor sensor;
            if (!validName(parts[1]))
                return fail(lineNumber, "bad sensor name");
            if (names.count(parts[1]))
                return fail(lineNumber, "sensor declared twice");
            if (result.trace.sensors.size() >= kTraceMaxSensors)
                return fail(lineNumber, "too many sensors");
            if (!parseUnsigned(parts[2], UINT32_MAX, sensor.usagePage) ||
                !parseUnsigned(parts[3], UINT32_MAX, sensor.usage))
                return fail(lineNumber, "bad usage pair");
            if (!parseUnsigned(parts[4], 0xFFFF, sensor.eventType))
                return fail(lineNumber, "bad event type");
            sensor.name = std::string(parts[1]);
            names.emplace(sensor.name, result.trace.sensors.size());
            payloadSensor.push_back(-1);
            result.trace.sensors.push_back(std::move(sensor));
            continue;
        }
        if (parts.size() < 3)
            return fail(lineNumber, "a sample has an offset, a sensor and at least one value");
        if (parts.size() - 2 > kTraceMaxValues)
            return fail(lineNumber, "too many values");
        if (result.trace.samples.size() >= kTraceMaxSamples)
            return fail(lineNumber, "too many samples");
        TraceSample sample;
        if (!parseNumber(parts[0], sample.offset) || sample.offset < 0 || sample.offset > kTraceMaxOffset)
            return fail(lineNumber, "bad offset");
        if (sample.offset < lastOffset)
            return fail(lineNumber, "offset goes back");
        auto found = names.find(parts[1]);
        if (found == names.end())
            return fail(lineNumber, "unknown sensor");
        sample.sensor = found->second;
        const bool payload = parts[2] == "payload";
        if (payloadSensor[sample.sensor] >= 0 && payloadSensor[sample.sensor] != int(payload))
            return fail(lineNumber, "a sensor's samples are all payloads or all values");
        payloadSensor[sample.sensor] = int(payload);
        if (payload) {
            if (result.trace.sensors[sample.sensor].eventType != kTraceVendorEventType)
                return fail(lineNumber, "a payload belongs to a sensor of event type 1");
            if (parts.size() != 4 || !parseHex(parts[3], sample.payload))
                return fail(lineNumber, "a payload is one word of 1 to 1024 bytes in hexadecimal");
            lastOffset = sample.offset;
            result.trace.samples.push_back(std::move(sample));
            continue;
        }
        for (size_t i = 2; i < parts.size(); ++i) {
            double value = 0;
            if (!parseNumber(parts[i], value))
                return fail(lineNumber, "bad value");
            sample.values.push_back(value);
        }
        lastOffset = sample.offset;
        result.trace.samples.push_back(std::move(sample));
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

std::string formatTrace(const Trace& trace) {
    std::string out;
    char buffer[64];
    for (const auto& sensor : trace.sensors) {
        std::snprintf(buffer, sizeof buffer, " 0x%X 0x%X %u\n", sensor.usagePage, sensor.usage,
                      sensor.eventType);
        out += "sensor " + sensor.name + buffer;
    }
    for (const auto& sample : trace.samples) {
        std::snprintf(buffer, sizeof buffer, "%.17g", sample.offset);
        out += buffer;
        out += ' ';
        out += sample.sensor < trace.sensors.size() ? trace.sensors[sample.sensor].name : std::string("?");
        for (double value : sample.values) {
            std::snprintf(buffer, sizeof buffer, " %.17g", value);
            out += buffer;
        }
        if (!sample.payload.empty()) {
            out += " payload ";
            for (uint8_t byte : sample.payload) {
                std::snprintf(buffer, sizeof buffer, "%02X", byte);
                out += buffer;
            }
        }
        out += '\n';
    }
    return out;
}

} // namespace pvsim::HID
