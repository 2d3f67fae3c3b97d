/*
 * Turns a log into a trace by pulling items one at a time from a Reader and handing each
 * time-stamped accelerometer or gyroscope record to a Builder. The Builder owns the growing trace
 * and keeps the first and last accepted times, so records have to be added in reading order.
 * Opening a file only adds the refusal with a reason.
 */
#include "Shared/Motion/Msl/SensorTrace/JXMslSensorTrace.h"

#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslGyroMagnetometer.h"
#include "Shared/Motion/Msl/JXMslReader.h"

#include <cmath>

namespace JXMsl {

namespace {

struct Builder {
    pvsim::HID::Trace trace;
    bool started = false;
    double first = 0;
    double last = 0;

    Builder() {
        // The position here is the sensor index that samples carry: 0 for accel, 1 for gyro.
        trace.sensors.push_back({"accel", 0xFF00, 3, 13});
        trace.sensors.push_back({"gyro", 0xFF00, 9, 20});
    }
    void add(size_t sensor, double timestamp, std::vector<double> values) {
        if (!std::isfinite(timestamp) || trace.samples.size() >= pvsim::HID::kTraceMaxSamples)
            return;
        // Checked before the clock starts, so a record holding a NaN can't become time zero.
        for (double v : values)
            if (!std::isfinite(v))
                return;
        if (!started) {
            started = true;
            first = last = timestamp;
        }
        const double offset = timestamp - first;
        if (timestamp < last || offset > pvsim::HID::kTraceMaxOffset)
            return;
        // Moves only for a kept sample, so a dropped record never shifts the bound.
        last = timestamp;
        trace.samples.push_back({offset, sensor, std::move(values)});
    }
};

} // namespace

pvsim::HID::Trace sensorTraceFromReader(Reader& reader) {
    Builder builder;
    Item item;
    while (true) {
        item.clear();
        if (!reader.readItem(item))
            break;
        if (const Accel* a = item.accel.get(); a && a->has.timestamp)
            builder.add(0, a->timestamp, {a->x, a->y, a->z});
        if (const Gyro* g = item.gyro.get(); g && g->has.timestamp)
            builder.add(1, g->timestamp, {g->x, g->y, g->z, 0, double(g->subType)});
    }
    return std::move(builder.trace);
}

bool sensorTraceFromFile(const std::string& path, pvsim::HID::Trace& trace, std::string& error) {
    Reader reader;
    if (!reader.open(path.c_str())) {
        error = "not a motion-sensor log";
        return false;
    }
    trace = sensorTraceFromReader(reader);
    return true;
}

} // namespace JXMsl
