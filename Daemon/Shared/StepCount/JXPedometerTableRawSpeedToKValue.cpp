/*
 * Sets up the table that turns raw speed into a K value and feeds it from tracks with both a
 * satellite and a raw distance. On construction the base loads the current bins first, then bins
 * under the old key, if there are any, replace them through setBins. Each accepted change comes
 * back through logBins and then binsDidChange, which announces it to the sync store outside test
 * mode.
 */
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"

#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreAnnounce.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationData.h"
#include "Daemon/Shared/StepCount/JXPedometerTableLog.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslCalorimetryWorkout.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cmath>

namespace {
// Gives 20 boundaries: 2.8, then 3.25 to 12.25 in steps of 0.5. The first running bins are thus
// 2.4 to 2.8 and 2.8 to 3.25.
std::vector<double> runBoundaries() {
    std::vector<double> run = {2.8};
    for (double b = 3.25; b <= 12.25 + 1e-9; b += 0.5)
        run.push_back(b);
    return run;
}
} // namespace

JXPedometerTableRawSpeedToKValue& JXPedometerTableRawSpeedToKValue::sharedInstance() {
    // Built on first use and never deleted, so references to it stay valid while the process
    // exits.
    static JXPedometerTableRawSpeedToKValue* instance = new JXPedometerTableRawSpeedToKValue(false);
    return *instance;
}

JXPedometerTableRawSpeedToKValue::JXPedometerTableRawSpeedToKValue(bool testMode, QJPersistentStore* store)
    : JXPedometerTable(kTableName, "RawSpeed", "KValue", 1.0, {0.4, 0.8, 1.2, 1.6, 2.0, 2.4}, runBoundaries(),
                       testMode, store) {
    // Belongs in this body, not the base constructor: setBins calls virtual methods, which reach
    // this class's overrides only from here on.
    migrateOldBins();
}

void JXPedometerTableRawSpeedToKValue::migrateOldBins() {
    QJPersistentStore* s = store();
    const PVStringRef key = PVString::create(kOldTableKey);
    PVDataRef data;
    // The usual way out once the old key has been cleared.
    if (!s->get(key, data))
        return;
    auto records = data ? JXStrideCalibrationDataFromArchive(data->bytes(), data->length()) : std::nullopt;
    // Unusable old bins (unreadable, or not this table's) leave the current ones; the key goes either way.
    if (!records || !setBins(convertToJXPedometerBins(*records)))
        PVLOG_FAULT(JXPedometerTableLog(),
                    "{\"msg%{public}.0s\":\"Old stride calibration bins unusable, not migrated\"}", "");
    // Outside test mode setBins has already stored the converted bins, so a stop before this point
    // only repeats the migration.
    s->clear(key, -1);
    s->store();
}

std::vector<JXPedometerBin> JXPedometerTableRawSpeedToKValue::convertToJXPedometerBins(
    const std::vector<JXStrideCalibrationData>& records) {
    std::vector<JXPedometerBin> bins;
    // The two types order their fields differently and are filled by position. Nothing is checked
    // here; setBins does that.
    for (const auto& r : records)
        bins.push_back({r.kValue, r.begin, r.end, r.state});
    return bins;
}

std::vector<JXStrideCalibrationData>
JXPedometerTableRawSpeedToKValue::convertToJXStrideCalibrationData(const std::vector<JXPedometerBin>& bins) {
    std::vector<JXStrideCalibrationData> out;
    // K passes through float, so converting bins there and back can change the last digits.
    for (const auto& b : bins)
        out.push_back({b.begin, b.end, b.state, double(float(b.valueOut))});
    return out;
}

void JXPedometerTableRawSpeedToKValue::updateBinsWithTrack(const JXCalibrationTrack& track) {
    const double duration = track.stop - track.start;
    // A track of 420 m by satellite and 400 m raw in 160 s gives K 1.05 at 2.5 m/s, which updates
    // the bin from 2.4 to 2.8 with alpha 0.4.
    updateBinsWithTrackValues(track.distanceGps / track.distanceRawPed, track.distanceRawPed / duration,
                              track.distanceRawPed > 0 && duration > 0, track.distanceGps, track.description);
}

void JXPedometerTableRawSpeedToKValue::binsDidChange() {
    // The paired device receives the new bins through the sync store.
    if (!testMode())
        QJMotionSyncStoreAnnounceBinsChanged(QJMotionCore::sharedUniverse(), 0);
}

void JXPedometerTableRawSpeedToKValue::logBins() {
    logDescriptionLines();
    if (!logsBinaryTables())
        return;
    const std::vector<JXPedometerBin> bins = copyBins();
    // Taken once, so the records of one dump share a time.
    const double now = PVAbsoluteTimeGetCurrent();
    JXMsl::Logger* logger = JXMsl::Logger::instance();
    for (size_t i = 0; i < bins.size(); ++i) {
        const JXPedometerBin& b = bins[i];
        QJBinaryLogTypes::StrideCalBin record;
        record.Time = now;
        record.bin = int32_t(i);
        record.begin = b.begin, record.end = b.end;
        record.state = int32_t(b.state);
        record.kValue = b.valueOut;
        QJBinaryLog::instance().write(record);
        // The binary log gets its record even when there is no logger.
        if (!logger)
            continue;
        JXMsl::Item item;
        item.cftime = now, item.has.cftime = 1;
        JXMsl::StrideCalBin* m = item.mutableStrideCalBin();
        m->bin = uint32_t(i), m->has.bin = 1;
        m->begin = b.begin, m->has.begin = 1;
        m->end = b.end, m->has.end = 1;
        m->kValue = b.valueOut, m->has.kValue = 1;
        // The unsigned cast keeps the sign right because binsFitTable refuses negative states.
        m->state = uint32_t(b.state), m->has.state = 1;
        logger->logItem(item);
    }
}
