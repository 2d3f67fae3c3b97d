// Integrity file and sensor aiding of QJGpsControllerMerlin: the real-time-integrity (RTI) file kept in the
// daemon cache and pushed to the engine, step counts for the low duty cycle, the barometer feeding the
// altitude filter and the fix's pressure, and altitude-only positions from the terrain model or the
// filtered barometric altitude.
#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceConversions.h"
#include "Daemon/Positioning/GPS/AssistanceLog/QJGnssAssistanceSerializer.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsAltitudeFilter.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsControllerMerlin.h"
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"
#include "Daemon/Positioning/GPS/Baseband/QJSignalQuality.h"
#include "Daemon/Positioning/GPS/Metrics/QJGnssMTX.h"
#include "Daemon/Positioning/GPS/QJLinearFit.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerProtocol.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsRti.h"
#include "Daemon/Positioning/GPS/satd/GnssConvert.h"
#include "Daemon/Positioning/Heron/QJPGnssAssistance.pb.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <cmath>

namespace {

// QJFileUpdate takes a plain function and a context pointer, so this turns the pair back into a
// member call. The context is the `this` that setUpRti hands over, which means the controller has
// to outlive the updater.
void rtiUpdated(QJFileUpdate*, QJFileUpdate::UpdateStatus status, void* context) {
    static_cast<QJGpsControllerMerlin*>(context)->onRtiFileUpdated(int(status));
}

constexpr double kPressureInterval = 0.05; // s between barometer samples asked for

} // namespace

// ---- the integrity file ----

std::string QJGpsControllerMerlin::cacheFileForUrl(const std::string& url) {
    // Keeps only what follows the last slash and puts it under the daemon's store directory:
    // "host/a/rti.bin" becomes the store path plus "rti.bin". A url with no slash, or with nothing
    // after the last one, gives an empty string, which setUpRti takes as a reason to disable the
    // feature.
    const size_t slash = url.rfind('/');
    if (slash == std::string::npos || slash + 1 == url.size())
        return {};
    std::string directory = QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault);
    // The store path may come with or without its closing slash, so one is added only when needed.
    // An empty path is left alone, since back() on an empty string is undefined.
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    return directory + url.substr(slash + 1);
}

// Decides whether the integrity file is used, where it lies and how it is refreshed. Each failure
// sets fRtiDisabled, the flag feedSvBlacklist tests before a push and handleLocationServiceStatus
// tests before renewing the download.
void QJGpsControllerMerlin::setUpRti() {
    if (!QJPlatformInfo::supportsSvBlacklist()) {
        fRtiDisabled = true;
        GPS_LOG_DEBUG("#rti not supported");
        return;
    }
    GPS_LOG_DEBUG("#rti GpsRtiUrl = %s", fRtiUrl.c_str());
    fRtiFilePath = cacheFileForUrl(fRtiUrl);
    if (fRtiFilePath.empty()) {
        GPS_LOG_FAULT("Unable to parse #rti file from url %{public}s", fRtiUrl.c_str());
        // In an isolated universe no updater is made, yet the path stays set and the feature stays
        // enabled, so a file already in the cache can still be pushed.
        fRtiDisabled = true;
    } else if (!universe()->isIsolated()) {
        fRtiFileUpdate = std::make_unique<QJFileUpdate>(universe(), &rtiUpdated, this);
        // The source has to be accepted before the rate is set: the || skips setUpdateRate when
        // setUpdateSource has failed.
        if (!fRtiFileUpdate->setUpdateSource(fRtiUrl, fRtiFilePath, 60.0) ||
            !fRtiFileUpdate->setUpdateRate(kRtiRefreshAge, kRtiWifiRefreshAge)) {
            GPS_LOG_FAULT("could not setup #rti updater");
            fRtiDisabled = true;
        }
    }
    if (!fRtiFilePath.empty()) {
        setupRtiFileDownload(false);
        GPS_LOG_DEBUG("#rti,url,%s,file,%s,fileName,%s", fRtiUrl.c_str(), fRtiFilePath.c_str(),
                      fRtiFilePath.substr(fRtiFilePath.rfind('/') + 1).c_str());
    }
    int disable = 0;
    // Read last so that the setting has the final word, but in one direction only: a nonzero value
    // disables, while a missing or zero one leaves the flag as the steps above set it.
    if (QJDaemonSettings::instance()->getExact("GpsDisableRti", disable) && disable != 0) {
        GPS_LOG_DEBUG("GpsDisableRti specifies #rti disable");
        fRtiDisabled = true;
    }
    GPS_LOG_DEBUG(fRtiDisabled ? "#rti file reading disabled." : "#rti file reading enabled.");
}

void QJGpsControllerMerlin::handleLocationServiceStatus(int state) {
    MutexLock lock(mutex());
    // Only state 1 renews the update rate and forces a new download deadline. Every state, this
    // one included, is then passed on to the base class with the mutex still held.
    if (state == 1 && !fRtiDisabled) {
        if (fRtiFileUpdate && !fRtiFileUpdate->setUpdateRate(kRtiRefreshAge, kRtiWifiRefreshAge))
            GPS_LOG_FAULT("could not setup Rti updater");
        setupRtiFileDownload(true);
    }
    QJGpsControllerKestrel::handleLocationServiceStatus(state);
}

// Works out when the file is next due and hands that deadline to the updater. The deadline is
// computed even when there is no updater, in which case it goes nowhere.
void QJGpsControllerMerlin::setupRtiFileDownload(bool force) {
    // The file is checked where it lies: a link in its place is never followed.
    const double deadline =
        assistanceFileDeadline(fRtiFilePath, PVAbsoluteTimeGetCurrent(), force, kRtiRefreshAge, "RTI", true);
    if (fRtiFileUpdate)
        fRtiFileUpdate->setDownloadDeadline(deadline);
}

// Runs when the updater reports. Statuses other than a finished update are ignored, and a new file
// is pushed to the engine at once only if it passes the checks below and the PDS client is
// running; otherwise it stays in the cache.
void QJGpsControllerMerlin::onRtiFileUpdated(int status) {
    if (status != QJFileUpdate::kUpdateStatusFileUpdated)
        return;
    const AssistanceFileState file = assistanceFileState(fRtiFilePath, true);
    // A failure here is only logged: the file is still examined and may still be pushed.
    if (file.exists && !QJCommonSetFileProtectionClass(fRtiFilePath.c_str(), kAssistanceFileProtectionClass))
        GPS_LOG_FAULT("cannot set protection class for rti file,%{public}s", fRtiFilePath.c_str());
    // The absolute difference also turns down a file dated too far in the future, as happens when
    // the clock has been set back. The optional time is tested before it is dereferenced, so that
    // order must stay.
    if (file.exists && file.size > 0 && file.modified &&
        std::fabs(PVAbsoluteTimeGetCurrent() - *file.modified) <= kRtiRefreshAge) {
        MutexLock lock(mutex());
        if (pdsClientRunning())
            feedSvBlacklist();
    } else {
        GPS_LOG("#Warning RTI file not created, or 0 bytes, or file creation time not there after download?");
    }
}

// Pushes the cached file to the engine if it is recent enough. It takes no lock itself;
// onRtiFileUpdated calls it with the mutex held. When the feature is disabled it returns before
// the session metrics are touched.
void QJGpsControllerMerlin::feedSvBlacklist() {
    if (fRtiDisabled) {
        GPS_LOG_DEBUG("Not pushing #rti.");
        return;
    }
    const AssistanceFileState file = assistanceFileState(fRtiFilePath, true);
    // The age limit here is kRtiMaxAge, separate from the kRtiRefreshAge that onRtiFileUpdated
    // applies to a fresh download. A missing modification time counts as no file.
    if (!file.modified || std::fabs(PVAbsoluteTimeGetCurrent() - *file.modified) > kRtiMaxAge) {
        GPS_LOG("Warning #rti file not yet created, or expired %s", fRtiFilePath.c_str());
    } else {
        GPS_LOG_DEBUG("Pushing #rti to Zephyr %s", fRtiFilePath.c_str());
        // The request count rises only for a push that succeeded; a failed one is logged and
        // leaves it unchanged.
        if (injectRtiDataFromFile(fRtiFilePath, kRtiMaxBytes))
            ++fSessionMetrics.fRtiFileRequestCount;
        else
            GPS_LOG("QJGpsControllerKestrel,inject#rtiDataFromFile,failed,%s", fRtiFilePath.c_str());
    }
    // The session's metrics digest the file whichever way the push went (a missing one logs there).
    QJGnssMTX::populateAssistanceFileFields(fSessionMetrics, fRtiFilePath,
                                            QJGnssMTX::toEphemerisFileIntegrityCheckType(1), false);
}

bool QJGpsControllerMerlin::injectRtiDataFromFile(const std::string& path, uint32_t maxBytes) {
    return fRtiInjector.injectRtiDataFromFile(path, maxBytes);
}

// Takes the decoded contents and sends them to the engine as a list of satellites to exclude.
// Without a PDS manager the contents are dropped, not queued.
void QJGpsControllerMerlin::onRtiContents(const qmi::pds::RtiContents& contents) {
    MutexLock lock(mutex());
    if (fQmiPdsManager)
        fQmiPdsManager->sendSetBlackList(qmi::pds::BlackListSv(contents));
}

// ---- step counts ----

void QJGpsControllerMerlin::turnOnStepCountAiding() {
    const bool has = QJStepCountNotifier::isAvailable();
    GPS_LOG_DEBUG("Enable Step Count in GPS,%d,hasStepCountSupport,%d", fStepCountEnabled, has);
    // All four conditions matter: the feature is enabled, the device counts steps, we are not in
    // flight, and the universe is not isolated. If one fails, no client is made and
    // turnOffStepCountAiding later has nothing to undo.
    if (!fStepCountEnabled || !has || fIsAirborne || universe()->isIsolated())
        return;
    // The lambda captures nothing and gets the controller through the context pointer, so the
    // client must be gone before the controller is. Notifications other than a step count entry
    // are ignored.
    fStepCountClient = QJStepCountNotifier_Type::Client::create(
        [](int, const QJStepCountNotifier_Type::Notification& n,
           const QJStepCountNotifier_Type::NotificationData& d, void* c) {
            QJCallbackProfilerSetName("QJGpsControllerMerlin::onStepCountNotification");
            const PVTraceActivity activity("QJ: QJGpsControllerMerlin::onStepCountNotification");
            if (n == QJStepCountNotifier_Type::kNotificationStepCountEntry)
                static_cast<QJGpsControllerMerlin*>(c)->onStepCountNotification(d.entry);
        },
        this, universe());
    if (fStepCountClient)
        fStepCountClient->registerForNotification(QJStepCountNotifier_Type::kNotificationStepCountEntry);
}

void QJGpsControllerMerlin::turnOffStepCountAiding() {
    GPS_LOG_DEBUG("Disable Step Count Aiding in GPS,%d", fStepCountEnabled);
    if (!fStepCountClient)
        return;
    // Unregister first, while the client still exists, then release it. The null test above makes
    // a second call harmless.
    fStepCountClient->unregisterForNotification(QJStepCountNotifier_Type::kNotificationStepCountEntry);
    fStepCountClient.reset();
}

void QJGpsControllerMerlin::onStepCountNotification(const QJStepCountEntry& entry) {
    MutexLock lock(mutex());
    if (!QJPlatformInfo::supportsGnssLowDutyCycle() || QJPlatformInfo::isTablet())
        return;
    GPS_LOG_DEBUG(
        "STEPCT,StepCountEntry,startTime,%.3lf,count,%u,distance,%.3lf,AscFloor,%u,DesFloor,%u,recordId,%d,"
        "rawDistance,%.3lf",
        entry.startTime, entry.count, entry.distance, entry.floorsAscended, entry.floorsDescended,
        int(entry.recordId), entry.rawDistance);
    // Each entry is stored with the last location known when it arrived, tying the steps to a
    // place. The loop then drops the oldest entries, so the queue never stays above
    // kMaxStepRecords.
    fStepCountEntries.push_back({entry, fLastLocation});
    while (fStepCountEntries.size() > kMaxStepRecords)
        fStepCountEntries.pop_front();
}

// ---- the barometer ----

double QJGpsControllerMerlin::barometricAltitude(double pressureKPa) {
    // The standard-atmosphere formula, with pressure in kPa turned into Pa and divided by the
    // sea-level 101325 Pa. 101.325 kPa gives 0 m, 100 kPa gives about 110.9 m, and pressures above
    // sea level's give negative altitudes. The pressure must be positive, which
    // setPressureSensorData checks before calling.
    return 44330.76923076923 * (1.0 - std::pow(1000.0 * pressureKPa / 101325.0, 0.190263236508484));
}

std::pair<double, double>
QJGpsControllerMerlin::pressureFromWindow(const std::vector<PressureSample>& window) {
    if (window.size() > kPressureWindow)
        GPS_LOG("#Warning unexpected pressure window size,%zu", window.size());
    // Only an exactly full window is used, so {0, 0} is the normal answer until enough samples
    // have come in. Callers have to read that pair as "no pressure", not as a measurement.
    if (window.size() != kPressureWindow)
        return {0, 0};
    // Times from the first sample's: the fit's sums of squares stay exact at absolute-clock values.
    const double t0 = window.front().timestamp;
    std::vector<double> times, pressures, residuals;
    times.reserve(window.size());
    pressures.reserve(window.size());
    for (const auto& s : window) {
        const double dt = s.timestamp - t0;
        // Each time is compared with the first sample's, not with its neighbour's. Written as a
        // negated range, the test also rejects a NaN difference. One bad time discards the whole
        // result, since a line fitted over a gap would say little about the present noise.
        if (!(dt >= 0 && dt <= kPressureWindowSpan)) {
            GPS_LOG("#Warning invalid time step between pressure samples,%f", dt);
            return {0, 0};
        }
        times.push_back(dt);
        pressures.push_back(s.pressure);
    }
    // The fit takes out a steady rise or fall, such as climbing a hill, so the spread computed
    // below reflects noise around the trend and not the trend itself.
    if (!computeLinearFitResiduals(times, pressures, residuals))
        return {0, 0};
    double mean = 0, variance = 0;
    for (size_t i = 0; i < residuals.size(); ++i) {
        const double residual = residuals[i];
        const double k = double(i + 1);
        // A running mean and population variance in one pass. With residuals 1, -1, 0 the mean
        // goes 1, 0, 0 and the variance 0, 1, 2/3. The first residual is left out of the variance
        // update because k - 1 would be a zero divisor.
        mean = (mean * (k - 1) + residual) / k;
        if (i > 0)
            variance = variance * (k - 1) / k + (residual - mean) * (residual - mean) / (k - 1);
    }
    // The median is taken from the raw pressures, not the residuals, so a single outlier hardly
    // moves it. The result is the pair of median pressure and standard deviation about the fitted
    // line, both in the sensor's unit.
    const double median = QJGpsAltitudeFilter::extractStatistics(pressures).median;
    return {median, std::sqrt(variance)};
}

// Takes no lock, while setPressureSensorData changes fPressureWindow under the mutex, so the
// caller needs to hold it.
void QJGpsControllerMerlin::getPressureFromSampleWindow(std::pair<double, double>& out) {
    out = pressureFromWindow(fPressureWindow);
}

void QJGpsControllerMerlin::turnOnPressureSensorAiding() {
    MutexLock lock(mutex());
    if (!QJPlatformInfo::supportsPressureAssistance()) {
        GPS_LOG_DEBUG("GPS_SEN_AID: Barometer is NOT supported!");
        return;
    }
    QJPressure* barometer = QJPressure::instance();
    if (!barometer) {
        GPS_LOG_DEBUG("GPS_SEN_AID: Pressure Sensor not available");
        return;
    }
    // The dispatcher delivers on this universe's silo, with kPressureWindow as its buffer size. It
    // is created once and kept until turnOffPressureSensorAiding, so a repeated call reuses it.
    if (!fPressureDispatcher)
        fPressureDispatcher = SiloBufferDispatcher<QJPressure::Sample>::create(
            universe()->silo(),
            [](const QJPressure::Sample* samples, size_t count, void* c) {
                QJCallbackProfilerSetName("QJGpsControllerMerlin::setPressureSensorData");
                const PVTraceActivity activity("QJ: QJGpsControllerMerlin::setPressureSensorData");
                static_cast<QJGpsControllerMerlin*>(c)->setPressureSensorData(samples, count);
            },
            this, unsigned(kPressureWindow));
    // The flag keeps a second call from adding the same dispatcher twice. The barometer is handled
    // through QJMotionCore, and runSync waits, so the registration is done before the flag is set.
    if (!fPressureRegistered) {
        auto* d = fPressureDispatcher.get();
        QJMotionCore::runSync(
            [barometer, d] { barometer->addDispatcher(0, d, PVTimeInterval(kPressureInterval)); });
        fPressureRegistered = true;
    }
    GPS_LOG_DEBUG("GPS_SEN_AID: Pressure data notifications registered,Pressure Sensor,enabled,1");
    // Runs on repeated calls too: old altitude history is dropped each time aiding is turned on,
    // even if the barometer was already registered.
    fAltitudeFilter->reset();
}

void QJGpsControllerMerlin::turnOffPressureSensorAiding() {
    MutexLock lock(mutex());
    // The barometer was given a raw pointer to the dispatcher, so it must be removed there, and
    // the synchronous call finished, before the reset below destroys it. The null dispatcher then
    // also tells applyExternalAltitudeFiltering that the barometer is off.
    if (fPressureRegistered) {
        QJPressure* barometer = QJPressure::instance();
        auto* d = fPressureDispatcher.get();
        if (barometer && d)
            QJMotionCore::runSync([barometer, d] { barometer->removeDispatcher(0, d); });
        fPressureRegistered = false;
    }
    fPressureDispatcher.reset();
    fAltitudeFilter->reset();
    GPS_LOG_DEBUG("GPS_SEN_AID: Pressure Sensor data,enabled,0");
}

// Turns a batch of sensor samples into altitudes for the filter and keeps the latest raw pressures
// in fPressureWindow for pressureFromWindow. Airborne batches are dropped before anything is
// logged or stored.
void QJGpsControllerMerlin::setPressureSensorData(const QJPressure::Sample* samples, size_t count) {
    MutexLock lock(mutex());
    if (!samples || count == 0 || fIsAirborne)
        return;
    // The assistance log gets the batch as delivered, before unusable or out-of-order samples are
    // sorted out below.
    if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
        QJP::LogEntry::PublicData::BaroMeasurement record;
        QJConvertPressureSamplesToProtobuf(samples, count, &record);
        log.logBaroMeasurement(record);
    }
    double last = samples[0].timestamp;
    // Sensor stamps run on another clock than PVAbsoluteTime. The first sample is given the
    // arrival time and later ones are moved on by the sensor's own spacing: stamps 10.00, 10.05
    // and 10.10 arriving at 5000.00 become 5000.00, 5000.05 and 5000.10.
    double now = PVAbsoluteTimeGetCurrent();
    GPS_LOG_DEBUG(
        "Pressure:GpsController gets, %d, pressure samples at time, %.3lf, with first MachTime, %.3lf",
        int(count), now, last);
    QJGpsAltitudeFilter::BatchAltitudeVec batch;
    for (size_t i = 0; i < count; ++i) {
        const QJPressure::Sample& sample = samples[i];
        const double stamp = sample.timestamp;
        if (fLogBarometer) {
            QJBinaryLogTypes::Pressure record;
            record.Time = PVAbsoluteTimeGetCurrent();
            record.timestamp = stamp;
            record.pressure = sample.pressure;
            record.temperature = sample.temperature;
            QJBinaryLog::instance().write(record);
            // The motion-sensor log gets it too, as the barometer's own sample item.
            JXMsl::Logger::logNewItem(record.Time, [&](JXMsl::Item& item) {
                JXMsl::Pressure* p = item.mutablePressure();
                p->timestamp = stamp, p->has.timestamp = 1;
                p->pressure = sample.pressure, p->has.pressure = 1;
                p->temperature = sample.temperature, p->has.temperature = 1;
            });
        }
        // Zero or negative pressure has no meaningful altitude in the formula, and a NaN would
        // spread through the filter and the window's fit. The sample is skipped and the rest of
        // the batch carries on.
        if (!std::isfinite(stamp) || !std::isfinite(sample.pressure) || !(sample.pressure > 0)) {
            GPS_LOG("#Warning Pressure: unusable sample,time,%.6lf,pressure,%.3f", stamp,
                    double(sample.pressure));
            continue;
        }
        // A sample out of order (or without a usable time) would move the batch's clock backwards.
        if (!(stamp >= last)) {
            GPS_LOG("#Warning Pressure: time stamp out of order,lastTimeStamp,%.6lf,thisTimeStamp,%.6lf",
                    last, stamp);
            continue;
        }
        // Both clocks move only for accepted samples. After 10.10, a sample at 10.05 is skipped
        // and `last` stays at 10.10, so the next one is measured from there. Equal stamps are
        // accepted and get the same time.
        now += stamp - last;
        last = stamp;
        QJGpsAltitudeFilter::AltitudeSample altitude;
        altitude.time = now;
        altitude.altitude = barometricAltitude(sample.pressure);
        altitude.temperature = sample.temperature;
        batch.push_back(altitude);
        // Keeps the window at no more than kPressureWindow by dropping the oldest entry before
        // adding one. A window already too large means the rule was broken elsewhere, so it is
        // emptied and refilled from this sample on.
        if (fPressureWindow.size() > kPressureWindow) {
            GPS_LOG_FAULT("Pressure Window: unexpected vector size,%{public}zu", fPressureWindow.size());
            fPressureWindow.clear();
        } else if (fPressureWindow.size() == kPressureWindow) {
            fPressureWindow.erase(fPressureWindow.begin());
        }
        // The window keeps the sensor's stamp and not the converted time, because conversion
        // restarts from the arrival time with each batch and would add delivery jitter to the fit.
        fPressureWindow.push_back({stamp, double(sample.pressure)});
    }
    // A batch whose samples were all skipped never reaches the filter.
    if (!batch.empty())
        fAltitudeFilter->updateWithAltitudeMeasurements(batch);
}

// Lets the altitude filter work on a copy of the fix, then sends the result to the engine, to the
// client's location, or both, as the two flags say. The caller's location changes only in the
// second case, and then only in its altitude.
void QJGpsControllerMerlin::applyExternalAltitudeFiltering(QJDaemonLocation& location, double undulation) {
    if (!fPressureDispatcher)
        return;
    QJDaemonLocation copy = location;
    GPS_LOG_DEBUG(
        "GBRO,aidLocPre,timestamp,%.3lf,type,%d,lat,%{private}.8lf,lon,%{private}.8lf,alt,%.2lf,hunc,%.1lf,"
        "vunc,%.1f",
        double(copy.timestamp), int(copy.type), double(copy.coordinate.latitude),
        double(copy.coordinate.longitude), double(copy.altitude), double(copy.horizontalAccuracy),
        double(copy.verticalAccuracy));
    const auto quality =
        fSignalQualityMonitor ? fSignalQualityMonitor->fQuality : QJSignalQuality::Quality(0);
    const bool filtered = fAltitudeFilter->getFeedBackLocation(copy, fMotionActivity, fDpoEngaged, quality,
                                                               fAltFeedbackInDriveEnable);
    // Undulation is the height of the geoid above the ellipsoid, so this turns an ellipsoidal
    // altitude into one above sea level: 80 m with an undulation of 30 m becomes 50 m.
    // feedAssistanceDEM adds it back and sends both.
    copy.altitude = double(copy.altitude) - undulation;
    if (!filtered)
        return;
    if (fExternalAltitudeFeedbackEnable) {
        GPS_LOG_DEBUG(
            "GBRO,aidLocPost,timestamp,%.3lf,type,%d,lat,%{private}.8lf,lon,%{private}.8lf,alt,%.3lf,hunc,"
            "%.1lf,vunc,%.1f",
            double(copy.timestamp), int(copy.type), double(copy.coordinate.latitude),
            double(copy.coordinate.longitude), double(copy.altitude), double(copy.horizontalAccuracy),
            double(copy.verticalAccuracy));
        // The last argument, 1, marks the altitude as barometric, which makes it give way to a
        // recent terrain altitude.
        feedAssistanceDEM(copy, 3, undulation, 1);
    }
    if (fExternalAltitudeToClientEnable) {
        location.altitude = copy.altitude;
        GPS_LOG_DEBUG("GBRO,applied,1");
    }
}

void QJGpsControllerMerlin::feedAssistanceDEM(const QJDaemonLocation& location, int reliability,
                                              double undulation, int source) {
    // Only GPS and coarse GPS fixes qualify, and either feature flag is enough whatever the
    // source. The negated comparison turns away a vertical accuracy of exactly 100 and a NaN as
    // well.
    if (!(fDemEnabled || fExternalAltitudeFeedbackEnable) ||
        (location.type != kQJLocationTypeGPS && location.type != kQJLocationTypeGPSCoarse) ||
        !(location.verticalAccuracy < 100.0))
        return;
    const double stamp = location.timestamp;
    // Terrain altitude (source 0) takes priority: a barometric one (source 1) is dropped if its
    // stamp is within kDemFeedPriority of the last terrain feed, on either side. A negative
    // fLastDemFeedTime means no terrain feed stands in the way.
    if (source == 1 && fLastDemFeedTime >= 0 && std::fabs(stamp - fLastDemFeedTime) < kDemFeedPriority) {
        GPS_LOG_DEBUG("Keep altitude living on DEM,time,%.6lf,source,%d", stamp, source);
        return;
    }
    // A terrain feed records its time. A barometric one that got this far resets it to -1, so
    // later barometric feeds skip the priority test until terrain is fed again. The early returns
    // above leave the value untouched.
    fLastDemFeedTime = source == 0 ? stamp : -1.0;
    // Values from 1 to 4 pass through and others become 0: the 3 sent for the barometer stays 3,
    // while 5 or -1 turns into 0.
    const int vertRel = reliability >= 1 && reliability <= 4 ? reliability : 0;
    const double altitude = location.altitude;
    GPS_LOG_DEBUG(
        "CPI:DEM,feeding altitude-only,lat,%{private}.8lf,lon,%{private}.8lf,alt,%.2lf,altWGS84,%.2lf,hunc,"
        "%.1lf,vunc,%.1f,hr,%hhd,vr,%hhd,posSrc,%d,altSrc,%d,altLinkage,%d,altUncCov,%d,source,%d",
        double(location.coordinate.latitude), double(location.coordinate.longitude), altitude,
        altitude + undulation, double(location.horizontalAccuracy), double(location.verticalAccuracy),
        static_cast<signed char>(0), static_cast<signed char>(vertRel), 1, 9, 2, 2, source);
    // Records when the altitude was fed by the current clock, not the fix's own stamp.
    fLastAltitudeAssistanceTime = PVAbsoluteTimeGetCurrent();
    // Shifts the stamp to the 1970 epoch and to milliseconds. The test for a positive value
    // matters because converting a negative double to uint64_t is undefined; a NaN fails it too.
    const double utcMs = (stamp + kPVAbsoluteTimeIntervalSince1970) * 1000.0;
    if (fQmiPdsManager && utcMs > 0)
        fQmiPdsManager->sendInjectPositionData(uint64_t(utcMs), location.coordinate.latitude,
                                               location.coordinate.longitude, altitude + undulation, altitude,
                                               location.horizontalAccuracy, location.verticalAccuracy, 0,
                                               uint8_t(vertRel), 1, 9, 2, 2);
    if (source == 1)
        fSessionMetrics.fPressureInjected = true;
    if (source == 0) {
        ++fSessionMetrics.fDemRequestCount;
        if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
            QJP::LogEntry::PublicData::DigitalElevationModel record;
            QJGnssAssistanceConvertDemToProtobuf(location, undulation, &record);
            log.logDigitalElevationModel(record);
        }
    }
}

// ---- the motion state ----

void QJGpsControllerMerlin::onMotionNotification(int notification, const QJMotionActivity& activity) {
    MutexLock lock(mutex());
    // With motion aiding off, the terrain model is still called, with zero type and confidence in
    // place of the activity, and neither fMotionActivity nor the engine is updated.
    if (!fMotionAiding) {
        if (fDemEnabled && fDem && !fIsAirborne)
            fDem->feedMotion(0, 0);
        return;
    }
    if (fRegisteredForMotionStates || fRegisteredForCoarseMotionStates) {
        // Notifications 0 and 1 carry an activity. It is kept in fMotionActivity, which
        // applyExternalAltitudeFiltering later gives to the altitude filter. In flight the terrain
        // model is not fed, but the activity is still stored.
        if (notification <= 1) {
            if (fDemEnabled && fDem && !fIsAirborne)
                fDem->feedMotion(activity.type, activity.confidence);
            fMotionActivity = activity;
        } else if (notification == 2) {
            GPS_LOG("#Warning unexpected kNotificationContextSpectator");
        } else {
            GPS_LOG_DEBUG("#Warning GPS_SEN_AID: Unhandled motion notification %d", notification);
        }
    }
    // Exactly one path handles the notification: the extended one here or the base class's.
    if (fXpiEnabled)
        handleExtendedMotionState(notification, activity);
    else
        QJGpsControllerKestrel::onMotionNotification(notification, activity);
}

// Maps an activity to the engine's state, mode, sub-mode and confidence in percent. Walking and
// driving types need medium or high confidence to be named as such; otherwise they fall back to
// plain moving. Driving at medium confidence while mounted gives 2, 2, 0 at 99.9, but at low
// confidence 2, 0, 0 at 90.
QJQmiPdsManager_Type::MotionDataInfo QJGpsControllerMerlin::motionDataFor(const QJMotionActivity& activity,
                                                                          bool airborne) {
    using A = QJMotionActivity;
    const bool sure =
        activity.confidence == A::kConfidenceMedium || activity.confidence == A::kConfidenceHigh;
    const bool high = activity.confidence == A::kConfidenceHigh;
    QJQmiPdsManager_Type::MotionDataInfo info;
    auto set = [&info](int32_t state, int32_t mode, int32_t subMode, float probability) {
        info.state = state, info.mode = mode, info.subMode = subMode, info.confidence = probability;
    };
    auto moving = [&] { set(2, 0, 0, 90.0f); };
    switch (activity.type) {
    case A::kTypeFrozen:
        set(1, 1, 0, 99.99f);
        break;
    case A::kTypeStatic:
        set(1, 1, 0, high ? 99.9f : 95.0f);
        break;
    case A::kTypeMoving:
    case A::kTypeSemiStationary:
    case A::kTypeMovingCoarse:
    case A::kTypeWalkingSlow:
    case A::kTypeCycling:
        moving();
        break;
    case A::kTypeWalking:
        sure ? set(2, 1, 1, 99.0f) : moving();
        break;
    case A::kTypeDriving:
    case A::kTypeVehicularInHand:
    case A::kTypeDrivingOther:
        sure ? set(2, 2, 0, activity.mountedState == A::kMounted ? 99.9f : 99.0f) : moving();
        break;
    case A::kTypeRunning:
        set(2, 1, 2, 99.9f);
        break;
    case A::kTypeInVehicleFrozen:
        set(1, 2, 0, 99.99f);
        break;
    case A::kTypeInVehicleStatic:
        set(1, 2, 0, high ? 99.9f : 95.0f);
        break;
    default:
        set(0, 0, 0, 0.0f);
        break;
    }
    // Flight overrides only state and confidence, after the switch, so the activity's mode stays.
    // A static activity on board goes out as state 2, mode 1 at 99 percent, since a still
    // passenger is moving with the aircraft.
    if (airborne)
        info.state = 2, info.confidence = 99.0f;
    info.age = 0;
    info.timeout = 0xFFFF;
    return info;
}

// Sends the motion state to the engine, updates the mount state, then writes the logs and session
// metrics. Called from onMotionNotification with the mutex held. Logs and metrics are filled even
// when there is no PDS manager to send to.
void QJGpsControllerMerlin::handleExtendedMotionState(int notification, const QJMotionActivity& activity) {
    // Only the two activity notifications carry a motion state; the others were logged above.
    if (notification > 1 || !(fRegisteredForMotionStates || fRegisteredForCoarseMotionStates))
        return;
    const QJQmiPdsManager_Type::MotionDataInfo info = motionDataFor(activity, fIsAirborne);
    fLastMotionActivityUpdateTime = PVAbsoluteTimeGetCurrent();
    GPS_LOG_DEBUG("GPS_SEN_AID,sending motion info to qmi,notification,%d,type,%d,conf,%d", notification,
                  int(activity.type), int(activity.confidence));
    if (fQmiPdsManager)
        fQmiPdsManager->sendInjectMotionData(info);
    // fForceMounted replaces the reported mount state and raises its confidence to high. The same
    // `mount` value goes into the session metrics below, so both agree.
    const QJMotionActivity::MountedState mount =
        fForceMounted ? QJMotionActivity::kMounted : activity.mountedState;
    handleMountState(mount, fForceMounted ? QJMotionActivity::kConfidenceHigh : activity.mountedConfidence);
    // Two records of the one notification, at the same time and motion state: the context, then the turn.
    // Their time is the activity's own mach time stamp, not the moment it reached this silo: a state
    // delivered late (a new registration hears the current one) still applies from when it was made.
    if (auto& log = QJGnssAssistanceSerializer::instance(); log.isEnabled()) {
        const double mach = activity.timestamp;
        const int state = QJGnssAssistanceMotionStateOf(activity);
        QJP::LogEntry::PublicData::MotionActivityContext context;
        QJGnssAssistanceConvertMotionStateToProtobuf(
            activity, mach, state, QJGnssAssistanceDominantMotionModeOf(activity), &context);
        log.logMotionActivityContext(context);
        QJP::LogEntry::PublicData::TurnStateAssistance turn;
        QJGnssAssistanceConvertTurnStateToProtobuf(mach, state, &turn);
        log.logTurnStateAssistance(turn);
    }
    ++fSessionMetrics.fMotionContextRequestCountA;
    const auto [movingState, motionActivity] = sessionMotionCodes(activity);
    fSessionMetrics.fMovingState = movingState;
    fSessionMetrics.fMotionActivity = motionActivity;
    fSessionMetrics.fMountedState = gnss::Convert::sessionMountedCode(mount);
}

// Uses the same confidence rule as motionDataFor but a different coding, so the two tables are not
// interchangeable. Frozen is state 3 here and 1 there, and cycling has its own activity code here.
// Driving gives {2, 3} when sure and {2, 0} when not; an unlisted type gives {0, 0}.
std::pair<int32_t, int32_t> QJGpsControllerMerlin::sessionMotionCodes(const QJMotionActivity& activity) {
    using A = QJMotionActivity;
    const bool sure =
        activity.confidence == A::kConfidenceMedium || activity.confidence == A::kConfidenceHigh;
    // (moving state, motion activity) as the session metrics count them.
    switch (activity.type) {
    case A::kTypeFrozen:
        return {3, 2};
    case A::kTypeStatic:
        return {1, 2};
    case A::kTypeMoving:
    case A::kTypeSemiStationary:
    case A::kTypeMovingCoarse:
    case A::kTypeWalkingSlow:
        return {2, 0};
    case A::kTypeWalking:
        return sure ? std::pair<int32_t, int32_t>{2, 2} : std::pair<int32_t, int32_t>{2, 0};
    case A::kTypeDriving:
    case A::kTypeVehicularInHand:
    case A::kTypeDrivingOther:
        return sure ? std::pair<int32_t, int32_t>{2, 3} : std::pair<int32_t, int32_t>{2, 0};
    case A::kTypeCycling:
        return {2, 4};
    case A::kTypeRunning:
        return {2, 5};
    case A::kTypeInVehicleFrozen:
        return {3, 3};
    case A::kTypeInVehicleStatic:
        return {1, 3};
    default:
        return {0, 0};
    }
}
