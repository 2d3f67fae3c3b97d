/*
 * Turns each engine input into one log entry and passes it to the base serializer's write. The
 * serialize methods all come from one macro and run through writeEvent, which builds a fresh
 * entry, stamps it with the moment of writing and copies the message into the capture. The stamp
 * takes one monotonic reading and derives the other two times from it, through the daemon's
 * conversions or the overrides a test has set. Those overrides are shared by the whole process and
 * guarded by a mutex.
 */
#include "Daemon/Positioning/Heron/QJHeronEventSerializer.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJUtils.h"
#include "Daemon/Positioning/Heron/QJHeronLog.h"
#include "Daemon/Positioning/Heron/QJPLogEntry.pb.h"
#include "Daemon/Positioning/Heron/QJPrivateDataConversions.h"

#include <cstdlib>
#include <mutex>

namespace {

namespace PD = QJP::LogEntry::PrivateData;

// Guards both overrides below. It is not recursive and is held while an override runs, so an
// override must not call setConversionsForTesting.
std::mutex gConversionMutex;
QJHeronEventSerializer::Conversion gToContinuous;
QJHeronEventSerializer::Conversion gToAbsolute;

// The daemon's own conversions, which the records' times take too, so that a record's write time and
// the times inside it agree.
bool toContinuous(double monotonic, double& out) {
    {
        // Held through the override's call, so a concurrent replacement cannot destroy the
        // function while it runs. The inner block ends the lock before the daemon's own conversion
        // is made.
        std::lock_guard<std::mutex> lock(gConversionMutex);
        if (gToContinuous)
            return gToContinuous(monotonic, out);
    }
    return QJUtils::convertMachAbsoluteToMachContinuous_RealTime(monotonic, out);
}

bool toAbsolute(double monotonic, double& out) {
    {
        std::lock_guard<std::mutex> lock(gConversionMutex);
        if (gToAbsolute)
            return gToAbsolute(monotonic, out);
    }
    return QJUtils::convertMachAbsoluteToPVAbsolute_RealTime(monotonic, out);
}

template <class Set> void writeEvent(QJProtobufSerializer& serializer, Set set) {
    QJP::LogEntry::LogEntry entry;
    // The result is ignored on purpose of keeping the event: when a conversion fails, the entry is
    // still written with the times that could be set.
    QJHeronEventSerializer::populateTimeStamp(*entry.mutable_event_record_time());
    set(*entry.mutable_private_data_capture());
    serializer.write(entry);
}

} // namespace

QJHeronEventSerializer& QJHeronEventSerializer::instance() {
    // For the process, never destroyed; what it buffered is written out when the process ends.
    static QJHeronEventSerializer* sInstance = [] {
        auto* serializer = new QJHeronEventSerializer("heron_input");
        // The handler reads the static pointer only at exit, long after it was assigned. It runs
        // on a normal exit; an abort or a kill skips it and loses what is still buffered.
        std::atexit([] { sInstance->flush(); });
        return serializer;
    }();
    return *sInstance;
}

QJHeronEventSerializer::QJHeronEventSerializer(const std::string& prefix) {
    fPrefix = prefix;
    fDirectory = QJDaemonCache::instance()->getPath();
    // The empty test must come first, since back() on an empty string is undefined. "/a/b" becomes
    // "/a/b/" and an empty path becomes "/".
    if (fDirectory.empty() || fDirectory.back() != '/')
        fDirectory += "/";
    fFileName = getUniqueLogFileName(fPrefix);
    fSuffix = ".bin";
    const std::string path = fDirectory + fFileName + fSuffix;
    QJ_COMMON_LOG(QJHeronLog(), kPVLogTypeDebug, 2, "Recording heron events to %s", path.c_str());
}

void QJHeronEventSerializer::setConversionsForTesting(Conversion continuous, Conversion absolute) {
    std::lock_guard<std::mutex> lock(gConversionMutex);
    gToContinuous = std::move(continuous);
    gToAbsolute = std::move(absolute);
}

bool QJHeronEventSerializer::populateTimeStamp(QJP::LogEntry::LogEntry_TimeStamp& stamp) {
    // Read once, so the three fields describe the same instant.
    const double monotonic = QJHeronMachAbsoluteTimeNow();
    stamp.set_mach_absolute_time_s(monotonic);
    bool ok = true;
    double value = 0;
    if (toContinuous(monotonic, value)) {
        stamp.set_mach_continuous_time_s(value);
    } else {
        PVLOG_ERROR(QJHeronLog(), "Mach absolute to mach continuous time conversion failed");
        ok = false;
    }
    if (toAbsolute(monotonic, value)) {
        stamp.set_pv_absolute_time_s(value);
    } else {
        PVLOG_ERROR(QJHeronLog(), "Mach absolute to pv absolute time conversion failed");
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
QJ_HERON_WRITE(serializeMotionState, MotionState, motion_state)
QJ_HERON_WRITE(serializeMotionStateObserver, MotionStateObserver, motion_state_observer)
QJ_HERON_WRITE(serializeVerbenametry, Verbenametry, verbenametry)
QJ_HERON_WRITE(serializeTimer, Timer, timer)
QJ_HERON_WRITE(serializeDigitalElevationModel, DigitalElevationModel, dem)
QJ_HERON_WRITE(serializeMapVector, MapVector, map_vector)
QJ_HERON_WRITE(serializeSignalEnvironment, SignalEnvironment, signal_environment)
QJ_HERON_WRITE(serializeMeasurementReport, MeasurementReportCallbackContents, gnss_meas)
QJ_HERON_WRITE(serializeMagnetometer, Magnetometer, mag)
QJ_HERON_WRITE(serializeStepCount, StepCount, step_count)
