#include "Daemon/Positioning/Heron/QJHeronEventSerializer.h"
#include "Daemon/Positioning/Heron/QJAccelSampleConversion.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"
#include "Platform/Time/PVTime.h"

#include <cmath>
#include <mutex>

namespace {

namespace PD = QJP::LogEntry::PrivateData;

PVLogRef heronLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Heron");
    return log;
}

std::mutex gConversionMutex;
QJHeronEventSerializer::Conversion gToContinuous;
QJHeronEventSerializer::Conversion gToAbsolute;

double machSeconds(uint64_t ticks) {
    const PVTimebaseInfo base = PVMachTimebase();
    return double(ticks) * double(base.numer) / double(base.denom) / 1e9;
}

bool toContinuous(double monotonic, double& out) {
    {
        std::lock_guard<std::mutex> lock(gConversionMutex);
        if (gToContinuous)
            return gToContinuous(monotonic, out);
    }
    // The continuous clock runs ahead of the monotonic one by the time spent asleep.
    out = monotonic + (machSeconds(PVMachContinuousTime()) - machSeconds(PVMachAbsoluteTime()));
    return true;
}

bool toAbsolute(double monotonic, double& out) {
    {
        std::lock_guard<std::mutex> lock(gConversionMutex);
        if (gToAbsolute)
            return gToAbsolute(monotonic, out);
    }
    out = PVAbsoluteTimeGetCurrent() - (machSeconds(PVMachAbsoluteTime()) - monotonic);
    return true;
}

template <class Set> void writeEvent(QJProtobufSerializer& serializer, Set set) {
    QJP::LogEntry::LogEntry entry;
    QJHeronEventSerializer::populateTimeStamp(*entry.mutable_event_record_time());
    set(*entry.mutable_private_data_capture());
    serializer.write(entry);
}

} // namespace

QJHeronEventSerializer& QJHeronEventSerializer::instance() {
    static QJHeronEventSerializer* sInstance = new QJHeronEventSerializer("heron_input"); // for the process
    return *sInstance;
}

QJHeronEventSerializer::QJHeronEventSerializer(const std::string& prefix) {
    fPrefix = prefix;
    fDirectory = QJDaemonCache::instance()->getPath();
    if (fDirectory.empty() || fDirectory.back() != '/')
        fDirectory += "/";
    fFileName = getUniqueLogFileName(fPrefix);
    fSuffix = ".bin";
    const std::string path = fDirectory + fFileName + fSuffix;
    QJ_COMMON_LOG(heronLog(), kPVLogTypeDebug, 2, "Recording heron events to %s", path.c_str());
}

void QJHeronEventSerializer::setConversionsForTesting(Conversion continuous, Conversion absolute) {
    std::lock_guard<std::mutex> lock(gConversionMutex);
    gToContinuous = std::move(continuous);
    gToAbsolute = std::move(absolute);
}

bool QJHeronEventSerializer::populateTimeStamp(QJP::LogEntry::LogEntry_TimeStamp& stamp) {
    const double monotonic = machSeconds(PVMachAbsoluteTime());
    stamp.set_mach_absolute_time_s(monotonic);
    bool ok = true;
    double value = 0;
    if (toContinuous(monotonic, value)) {
        stamp.set_mach_continuous_time_s(value);
    } else {
        PVLOG_ERROR(heronLog(), "Mach absolute to mach continuous time conversion failed");
        ok = false;
    }
    if (toAbsolute(monotonic, value)) {
        stamp.set_pv_absolute_time_s(value);
    } else {
        PVLOG_ERROR(heronLog(), "Mach absolute to pv absolute time conversion failed");
        ok = false;
    }
    return ok;
}

#define QJ_HERON_WRITE(operation, type, member)                                                              \
    void QJHeronEventSerializer::operation(const PD::type& message) {                                        \
        writeEvent(*this,                                                                                    \
                   [&](PD::PrivateDataCapture& capture) { capture.mutable_##member()->CopyFrom(message); }); \
    }

QJ_HERON_WRITE(serializeAccel, Accel, accel)
QJ_HERON_WRITE(serializeGyro, Gyro, gyro)
QJ_HERON_WRITE(serializeBaro, Baro, baro)
QJ_HERON_WRITE(serializeLocation, Location, location)
QJ_HERON_WRITE(serializeMotionState, MotionState, motionstate)
QJ_HERON_WRITE(serializeMotionStateObserver, MotionStateObserver, motionstateobserver)
QJ_HERON_WRITE(serializeVerbenametry, Verbenametry, verbenametry)
QJ_HERON_WRITE(serializeTimer, Timer, timer)
QJ_HERON_WRITE(serializeDigitalElevationModel, DigitalElevationModel, digitalelevationmodel)
QJ_HERON_WRITE(serializeMapVector, MapVector, mapvector)
QJ_HERON_WRITE(serializeSignalEnvironment, SignalEnvironment, signalenvironment)
QJ_HERON_WRITE(serializeMeasurementReport, MeasurementReportCallbackContents, measurementreport)
QJ_HERON_WRITE(serializeMagnetometer, Magnetometer, magnetometer)
QJ_HERON_WRITE(serializeStepCount, StepCount, stepcount)

bool ConvertMachAbsoluteTimeToProtobuf(double monotonicSeconds,
                                       QJP::LogEntry::PrivateData::TimeStamp* stamp) {
    if (!stamp || !(monotonicSeconds >= 0) || std::isinf(monotonicSeconds)) {
        PVLOG_ERROR(heronLog(), "refused time stamp, %{public}f", monotonicSeconds);
        return false;
    }
    double continuous = 0, absolute = 0;
    if (!toContinuous(monotonicSeconds, continuous) || !toAbsolute(monotonicSeconds, absolute)) {
        PVLOG_ERROR(heronLog(), "Mach absolute time conversion failed");
        return false;
    }
    stamp->set_monotonicseconds(monotonicSeconds);
    stamp->set_continuousseconds(continuous);
    stamp->set_absolutetime(absolute);
    return true;
}

void ConvertQJAccelerometerSampleToProtobuf(const QJAccelerometer::Sample& sample,
                                            QJP::LogEntry::PrivateData::AccelSample* message) {
    if (!message) {
        QJ_COMMON_LOG(heronLog(), kPVLogTypeFault, 0, "pSample,Invalid pointer");
        return;
    }
    ConvertMachAbsoluteTimeToProtobuf(sample.timestamp, message->mutable_applicable_time());
    constexpr double kGravity = 9.80665;
    message->set_x_mps2(-static_cast<float>(sample.acceleration.x * kGravity));
    message->set_y_mps2(-static_cast<float>(sample.acceleration.y * kGravity));
    message->set_z_mps2(-static_cast<float>(sample.acceleration.z * kGravity));
}
