/*
 * Records one workout: sensor samples, daemon notifications and health-store answers become items
 * in a series of limited files inside a directory of the recording's own. start makes the
 * directory and the writer and then attaches the listeners; their handlers build items through
 * writeItem, which drops them unless the writer is open. stop writes the closing records first,
 * then closes the writer and detaches the listeners, after which recordingURLs lists the files and
 * cleanup deletes them. Offsets chosen per recording shift wall-clock times, pressures and
 * elevations before they are written. Dispatchers and clients hold the recording as a raw context
 * pointer, so they must be gone before it is.
 */
#include "Daemon/Motion/Utilities/QJWorkoutRecording.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJLegacyFileManager.h"
#include "Daemon/Motion/Utilities/QJMotionDefaultsWrite.h"
#include "Daemon/Motion/Utilities/QJWorkoutRecorderFiles.h"
#include "Daemon/Motion/Utilities/QJWorkoutRecorderLog.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifierProtocol.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Platform/MotionFramework/QJDeviceMotionProperties.h"
#include "Shared/Motion/Msl/JXMslAccelAccessory.h"
#include "Shared/Motion/Msl/JXMslCalorimetryWorkout.h"
#include "Shared/Motion/Msl/JXMslFitnessStatus.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/JXMslPressureRotation.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstring>
#include <random>
#include <sys/stat.h>

namespace {

// Seconds between pressure samples: 1/32 s, so 32 samples a second. Unlike the accelerometer and
// rotation rate intervals it is not read from the settings.
constexpr double kPressureInterval = 0.03125;

// Takes the continuous clock's reading as nanoseconds and turns it into seconds. writeItem hands
// this to the writer as a clock of its own, apart from the wall-clock time stored in the item.
double continuousSeconds() {
    return double(PVMachContinuousTime()) / 1e9;
}

// A uniform draw in [0, 1] from the system's non-deterministic source.
double uniformDraw() {
    std::random_device device;
    return double(device()) / double(std::random_device::max());
}

} // namespace

QJWorkoutRecordingSources QJWorkoutRecordingSources::platform() {
    // The block below fills this local through a reference, which relies on runSync returning only
    // after the block has run.
    QJWorkoutRecordingSources s;
    // The notifiers belong to the motion thread: they are made there.
    QJMotionCore::runSync([&s] {
        s.accelerometer = QJAccelerometer::instance();
        s.deviceMotion = QJDeviceMotion::instance();
        s.pressure = QJPressure::instance();
    });
    return s;
}

QJBodyMetrics QJWorkoutRecording::defaultBodyMetrics() {
    return QJBodyMetricsLoggerDefaults();
}

// Takes the disable flags and draws the privacy offsets once, so both stay the same for the whole
// recording. The settings pointer is kept and read again by start, setupListeners and stop, so the
// settings must outlive those calls.
QJWorkoutRecording::QJWorkoutRecording(QJWorkoutRecordingDelegate* delegate, const QJMotionSettings* settings,
                                       Sources sources)
    : fDelegate(delegate), fSettings(settings), fSources(sources), fMetadata(PVMutableDictionary::create()),
      fBodyMetrics(defaultBodyMetrics()) {
    auto read = [this](const char* key) { return QJMotionDefaultsWrite<bool>(fSettings, key, false).value; };
    fDisablePrivacyElevationOffset = read("WorkoutRecorderElevationOffsetDisable");
    fDisableBodyMetrics = read("WorkoutRecorderListenersBodyMetricsDisable");
    fDisableWatchOrientation = read("WorkoutRecorderListenersWatchOrientationDisable");
    fDisableVitaraInfo = read("WorkoutRecorderListenersVitaraInfoDisable");
    fDisableWifiScans = read("WorkoutRecorderWifiScanDisable");
    fDisablePressure = read("WorkoutRecorderPressureDisable");
    fDisableStrideCalBins = read("kWorkoutRecorderStrideCalBinsDisable");
    // Wrist first, then crown. These values stand until a notification replaces them, and stop
    // writes them even if none ever came, unless the orientation record is disabled.
    fWatchOrientation = {2, 2};
    // The draw is stretched over the range from min to max: with the defaults, a draw of 0.25
    // gives -60 + 120 * 0.25 = -30 s, and a draw of 0.5 gives no shift at all.
    const double max = QJMotionDefaultsWrite<double>(fSettings, "WorkoutRecorderTimeIntervalOffsetMax", 60.0).value;
    const double min = QJMotionDefaultsWrite<double>(fSettings, "WorkoutRecorderTimeIntervalOffsetMin", -60.0).value;
    fPrivacyTimeOffset = min + (max - min) * uniformDraw();
    QJ_WR_DEFAULT("Offsetting time by %{private}f", fPrivacyTimeOffset);
    // Lies between 0 and 200 and is added to each pressure sample. As it is constant within a
    // recording, differences between samples keep their size while the absolute level is hidden.
    fPrivacyPressureOffset = float(200.0 * uniformDraw());
}

// Closes the writer first, so nothing more can be written while the listeners are being removed.
// If stop was not called before, the files end without the closing records that stop writes; if it
// was, both steps find nothing left to undo.
QJWorkoutRecording::~QJWorkoutRecording() {
    fWriter.reset();
    teardownListeners();
}

// Null without a delegate. setupListeners asserts on that and the notification callbacks
// dereference the result unchecked, while the health-store, stride and Wi-Fi code test it first.
std::shared_ptr<QJIntersiloUniverse> QJWorkoutRecording::universe() const {
    return fDelegate ? fDelegate->recordingUniverse() : nullptr;
}

bool QJWorkoutRecording::isWriterOpen() const {
    return fWriter && fWriter->isOpen();
}

// ---- privacy ----

double QJWorkoutRecording::makeSafeAbsoluteTime(double t) const {
    // Zero stands for "no time" and must stay recognisable, so it is not shifted. With an offset
    // of -30, 1000 becomes 970 and 0 stays 0. Since the offset is the same for each time,
    // intervals between shifted times are unchanged.
    return t == 0 ? 0 : t + fPrivacyTimeOffset;
}

// The first non-zero elevation becomes the zero level for the rest of the recording: readings of
// 120, 125 and 118 come out as 0, 5 and -2. With the offset disabled the level stays 0 and
// elevations pass through as they are. The call can change state, so the order of calls decides
// which reading sets the level.
double QJWorkoutRecording::makeSafeAbsoluteElevation(double e) {
    if (e != 0 && fPrivacyElevationOffset == 0 && !fDisablePrivacyElevationOffset) {
        fPrivacyElevationOffset = e;
        QJ_WR_DEFAULT("Offsetting elevation by %{private}f", e);
    }
    return e - fPrivacyElevationOffset;
}

// Zero until start has run. After stop it may be later than the real start, because stop moves it
// forward to what the kept files can cover.
double QJWorkoutRecording::startTime() const {
    return makeSafeAbsoluteTime(fStartTime);
}

double QJWorkoutRecording::stopTime() const {
    return makeSafeAbsoluteTime(fStopTime);
}

// Hands out a copy, as later workout events and query answers still write to the recording's own
// dictionary.
PVDictionaryRef QJWorkoutRecording::metadata() const {
    return PVDictionary::createCopy(*fMetadata);
}

// Lists the full paths of the recorded files, or nothing before a working directory exists. Call
// it after stop, when the writer has closed its last file, and before cleanup.
std::vector<std::string> QJWorkoutRecording::recordingURLs() const {
    std::vector<std::string> out;
    if (fWorkingDirectory.empty())
        return out;
    for (const std::string& name : QJLegacyFileManager::listFilesWithExt(fWorkingDirectory, "msl")) {
        // The listing may hold bare names or paths; only a name without a slash gets the directory
        // put in front.
        std::string path = name.find('/') == std::string::npos ? fWorkingDirectory + "/" + name : name;
        QJ_WR_DEFAULT("Adding file to be sent: %{private}s", path.c_str());
        out.push_back(std::move(path));
    }
    // Gives the caller a fixed order, by path text and not by file time, whatever order the
    // directory listing had.
    std::sort(out.begin(), out.end());
    return out;
}

// ---- start, stop, cleanup ----

bool QJWorkoutRecording::setWorkingDirectory(const std::string& parent) {
    PV_ASSERT_MSG(fWorkingDirectory.empty(), "Working directory should only ever be set once.");
    const std::string path = parent + "/" + QJWorkoutRecorderFiles::newUUIDString();
    struct stat st {};
    // lstat does not follow links, so even a dangling link at this path counts as existing and is
    // refused.
    if (::lstat(path.c_str(), &st) == 0) {
        QJ_WR_ERROR("Recording working directory already exists. This should never happen.");
        return false;
    }
    // Missing parents are made too (never through a link), so that a working directory removed under a
    // running recorder does not end every later recording.
    std::string why;
    if (!PVRoot::makeDirectories(path, 0700, &why)) {
        QJ_WR_ERROR("Unable to create recording working directory, error: %{public}@", why.c_str());
        return false;
    }
    // Stored only once the directory exists. After a failure the member is still empty, so cleanup
    // has nothing to delete and a further attempt passes the assertion above.
    fWorkingDirectory = path;
    return true;
}

// Returns false if the directory or the writer cannot be made, and no listener is attached then.
// When it is the writer that fails, the new directory stays behind, so the owner still has to call
// cleanup, and this object cannot be started again because its directory is already set.
bool QJWorkoutRecording::start(const std::string& workingDirectory) {
    if (!setWorkingDirectory(workingDirectory))
        return false;
    // Must be set before setupListeners, since the workout query uses it as the beginning of its
    // time range.
    fStartTime = PVAbsoluteTimeGetCurrent();
    QJ_WR_DEFAULT("Writing files to %{private}s.", fWorkingDirectory.c_str());
    JXMsl::WriterManagerConfig config;
    // The default is 2^24 bytes, which is 16 MiB per file.
    config.fileSize = QJMotionDefaultsWrite<long long>(fSettings, "WorkoutRecorderRecordingFileSizeMaxBytes",
                                                       16777216)
                          .value;
    // Together with the number of files to keep this bounds the time a recording can cover; stop
    // reads the same two settings with the same defaults, so change them in both places.
    config.fileTimeInterval =
        QJMotionDefaultsWrite<unsigned int>(fSettings, "WorkoutRecorderRecordingFileSizeMaxSeconds", 600).value;
    config.filesToKeep = QJMotionDefaultsWrite<unsigned int>(fSettings, "WorkoutRecorderRecordingFileCountMax", 9).value;
    config.directory = fWorkingDirectory;
    config.prefix = "recording";
    config.extension = "msl";
    config.dataProtectionClass = 2;
    config.flushTimeout = -1;
    fWriter = std::make_unique<JXMsl::WriterManager<QJLegacyFileManager>>(config);
    // The constructor reports failure only through isOpen. Dropping the writer here makes a failed
    // start look the same to later calls as one that never had a writer.
    if (!fWriter->isOpen()) {
        QJ_WR_INFO("Unable to create writer.");
        fWriter.reset();
        return false;
    }
    // Comes last, so that a sample delivered at once already finds an open writer.
    setupListeners();
    return true;
}

// The order matters: the four closing records need the open writer, so they come before it is
// closed, and the listeners go last because anything they still deliver is dropped by writeItem.
void QJWorkoutRecording::stop() {
    writeWatchOrientation();
    writeBodyMetrics();
    writeVitaraInfo();
    writeStrideCalBins();
    fStopTime = PVAbsoluteTimeGetCurrent();
    // With the defaults this is 600 s * 9 files = 5400 s. A recording that ran for 7200 s then
    // reports a start 5400 s before its stop, while one of 1800 s keeps its real start. Both times
    // are still unshifted here; startTime and stopTime apply the privacy offset when asked.
    const uint32_t span =
        QJMotionDefaultsWrite<unsigned int>(fSettings, "WorkoutRecorderRecordingFileSizeMaxSeconds", 600).value *
        QJMotionDefaultsWrite<unsigned int>(fSettings, "WorkoutRecorderRecordingFileCountMax", 9).value;
    // Only that much survives the writer's pruning.
    if (fStartTime < fStopTime - double(span))
        fStartTime = fStopTime - double(span);
    // Closes the last file. From here on isWriterOpen is false, which is what makes a late Wi-Fi
    // reply do nothing.
    fWriter.reset();
    // The numbers given to access points hold within one recording only.
    fWifiLookupTable.clear();
    teardownListeners();
}

// Deletes the directory with all recorded files, so call it only when they are no longer needed. A
// failure is logged and not reported to the caller, and the stored path is kept.
void QJWorkoutRecording::cleanup() {
    if (fWorkingDirectory.empty())
        return;
    std::string why;
    if (!QJWorkoutRecorderFiles::removeTree(fWorkingDirectory, &why))
        QJ_WR_ERROR("Unable to delete recording working directory, error: %{public}@", why.c_str());
}

// ---- listeners ----

namespace {

// Common way in for the client notifications. The handler is a template argument, so each use
// compiles to a plain function that calls one member, and the context must be the
// QJWorkoutRecording given when the client was created.
template <class Data, void (QJWorkoutRecording::*Handler)(int32_t, const Data&)>
void enter(const char* name, int32_t n, const Data& data, void* context, const QJSilo& silo) {
    // Lives until the handler has returned, so the entry spans the whole handling of the
    // notification.
    QJNotificationEntry entry(name, silo, context);
    (static_cast<QJWorkoutRecording*>(context)->*Handler)(n, data);
}

} // namespace

// Attaches each source that is enabled in the settings and present in fSources. It must run once
// per recording: most of the listeners assert that they do not exist yet, and teardownListeners is
// the counterpart that has to undo whatever is added here.
void QJWorkoutRecording::setupListeners() {
    auto u = universe();
    PV_ASSERT_MSG(u != nullptr, "a recording needs its owner's universe");
    auto silo = u->silo();
    // The default of 0.01 s asks for 100 samples a second. An interval of zero or less turns the
    // accelerometer off; the rotation rate below follows the same rule.
    const double accelInterval =
        QJMotionDefaultsWrite<double>(fSettings, "WorkoutRecorderListenersAccelIntervalSeconds", 0.01).value;
    if (accelInterval > 0 && fSources.accelerometer) {
        PV_ASSERT_MSG(!fAccelerometerDispatcher, "Duplicate creation of accelerometer listener.");
        fAccelerometerDispatcher = std::make_unique<SiloDispatcher<QJAccelerometer::Sample>>(
            silo,
            [](const QJAccelerometer::Sample* s, void* c) { static_cast<QJWorkoutRecording*>(c)->onAccelerometerData(*s); },
            this);
        // The block gets plain copies of the pointers and the interval, so it touches no member of
        // the recording while on the motion thread. The samples themselves come back through the
        // dispatcher on the silo passed to it.
        QJAccelerometer* a = fSources.accelerometer;
        auto* d = fAccelerometerDispatcher.get();
        QJMotionCore::runSync([a, d, accelInterval] { a->addDispatcher(0, d, accelInterval); });
    }
    const double rotationInterval =
        QJMotionDefaultsWrite<double>(fSettings, "WorkoutRecorderListenersRotationRateIntervalSeconds", 0.01).value;
    if (rotationInterval > 0 && fSources.deviceMotion) {
        PV_ASSERT_MSG(!fDeviceMotionDispatcher, "Duplicate creation of rotation rate listener.");
        fDeviceMotionDispatcher = std::make_unique<SiloDispatcher<QJDeviceMotion::Sample>>(
            silo,
            [](const QJDeviceMotion::Sample* s, void* c) { static_cast<QJWorkoutRecording*>(c)->onDeviceMotionData(*s); },
            this);
        // Set before the dispatcher is added, so the device motion source sees the properties from
        // the moment of registration.
        fDeviceMotionDispatcher->setProperties(QJDeviceMotionProperties::initWithMode(3));
        QJDeviceMotion* m = fSources.deviceMotion;
        auto* d = fDeviceMotionDispatcher.get();
        QJMotionCore::runSync([m, d, rotationInterval] { m->addDeviceMotionDispatcher(d, rotationInterval); });
    }
    if (!QJMotionDefaultsWrite<bool>(fSettings, "WorkoutRecorderListenersHeartRateDisable", false).value) {
        PV_ASSERT_MSG(!fHeartRateObserverClient, "Duplicate creation of heart rate listener.");
        using T = QJMarigoldNotifier_Type;
        // The callback captures nothing and gets the recording back from the context pointer, as
        // do the other clients below. Resetting the client in teardownListeners is what ends the
        // use of that pointer.
        fHeartRateObserverClient = T::Client::create(
            [](int, const T::Notification& n, const T::NotificationData& d, void* c) {
                auto* r = static_cast<QJWorkoutRecording*>(c);
                enter<T::NotificationData, &QJWorkoutRecording::onMarigoldNotification>(
                    "QJWorkoutRecording::onMarigoldNotification", n, d, c, *r->universe()->silo());
            },
            this, u);
        fHeartRateObserverClient->registerForNotification(T::kNotificationRaw);
    }
    if (!QJMotionDefaultsWrite<bool>(fSettings, "WorkoutRecorderListenersOdometerDisable", false).value) {
        PV_ASSERT_MSG(!fOdometerObserverClient, "Duplicate creation of odometer listener.");
        using T = QJOdometerNotifier_Type;
        fOdometerObserverClient = T::Client::create(
            [](int, const T::Notification& n, const T::NotificationData& d, void* c) {
                auto* r = static_cast<QJWorkoutRecording*>(c);
                enter<T::NotificationData, &QJWorkoutRecording::onOdometerNotification>(
                    "QJWorkoutRecording::onOdometerNotification", int32_t(n), d, c, *r->universe()->silo());
            },
            this, u);
        // One client serves both notifications; onOdometerNotification tells them apart by the
        // notification number.
        fOdometerObserverClient->registerForNotification(T::kNotificationCyclingSpectator);
        fOdometerObserverClient->registerForNotification(T::kNotificationElevationSpectator);
    }
    if (!fDisableWatchOrientation) {
        PV_ASSERT_MSG(!fWatchOrientationObserverClient, "Duplicate creation of watch orientation listener.");
        using T = QJWatchOrientationSettingsNotifier_Type;
        fWatchOrientationObserverClient = T::Client::create(
            [](int, const T::Notification& n, const T::NotificationData& d, void* c) {
                auto* r = static_cast<QJWorkoutRecording*>(c);
                enter<T::NotificationData, &QJWorkoutRecording::onWatchOrientationNotification>(
                    "QJWorkoutRecording::onWatchOrientationNotification", n, d, c, *r->universe()->silo());
            },
            this, u);
        fWatchOrientationObserverClient->registerForNotification(T::kNotificationOrientationSettings);
    }
    if (!fDisableBodyMetrics) {
        // Back to the defaults before registering, because onVerbenametryNotification compares
        // against this value to decide whether anything has changed.
        resetBodyMetrics();
        using T = QJVerbenametryNotifier_Type;
        fBodyMetricsObserverClient = T::Base::create(
            T::kServiceName, "QJWorkoutRecording",
            [](int, const int32_t& n, const T::NotificationData& d, void* c) {
                auto* r = static_cast<QJWorkoutRecording*>(c);
                enter<T::NotificationData, &QJWorkoutRecording::onVerbenametryNotification>(
                    "QJWorkoutRecording::onVerbenametryNotification", n, d, c, *r->universe()->silo());
            },
            this, u);
        fBodyMetricsObserverClient->registerForNotification(T::kNotificationBodyMetrics);
    }
    if (!QJMotionDefaultsWrite<bool>(fSettings, "WorkoutRecorderListenersWorkoutEventsDisable", false).value) {
        using T = QJMotionStateMediator_Type;
        fMotionStateMediatorClient = T::Client::create(
            [](int, const T::Notification& n, const T::NotificationData& d, void* c) {
                auto* r = static_cast<QJWorkoutRecording*>(c);
                enter<T::NotificationData, &QJWorkoutRecording::onMotionStateMediatorNotification>(
                    "QJWorkoutRecording::onMotionStateMediatorNotification", int32_t(n), d, c,
                    *r->universe()->silo());
            },
            this, u);
        fMotionStateMediatorClient->registerForNotification(T::kNotificationWorkoutEvent);
    }
    if (!fDisableWifiScans) {
        using T = QJWifiService_Type;
        fWifiClient = T::Client::create(
            "QJWorkoutRecording",
            [](int, const T::Notification& n, const T::NotificationData&, void* c) {
                auto* r = static_cast<QJWorkoutRecording*>(c);
                QJNotificationEntry entry("QJWorkoutRecording::onWifiScanNotification", *r->universe()->silo(), c);
                r->onWifiScanNotification(int32_t(n));
            },
            this, u);
        fWifiClient->registerForNotification(T::kNotificationScan);
    }
    if (!fDisablePressure && fSources.pressure) {
        fPressureDispatcher = std::make_unique<SiloDispatcher<QJPressure::Sample>>(
            silo, [](const QJPressure::Sample* p, void* c) { static_cast<QJWorkoutRecording*>(c)->onPressureData(*p); },
            this);
        QJPressure* p = fSources.pressure;
        auto* d = fPressureDispatcher.get();
        QJMotionCore::runSync([p, d] { p->addDispatcher(QJPressure::kNotificationCompensated, d, kPressureInterval); });
    }
    if (!fDisableVitaraInfo)
        setupVitaraQueries();
}

// Called by stop and again by the destructor, so each step has to bear being repeated: dispatchers
// are tested and then reset, and resetting an empty client does nothing.
void QJWorkoutRecording::teardownListeners() {
    QJ_WR_DEFAULT("Tearing down listeners.");
    if (fAccelerometerDispatcher) {
        QJAccelerometer* a = fSources.accelerometer;
        auto* d = fAccelerometerDispatcher.get();
        // The source holds the dispatcher's raw pointer, so it is removed on the motion thread
        // before the object is freed; the other way round would leave the source with a dangling
        // pointer. The rotation rate and pressure dispatchers follow the same order.
        QJMotionCore::runSync([a, d] { a->removeDispatcher(0, d); });
        fAccelerometerDispatcher.reset();
        QJ_WR_DEFAULT("Recording accelerometer stopped.");
    }
    if (fDeviceMotionDispatcher) {
        QJDeviceMotion* m = fSources.deviceMotion;
        auto* d = fDeviceMotionDispatcher.get();
        QJMotionCore::runSync([m, d] { m->removeDeviceMotionDispatcher(d); });
        fDeviceMotionDispatcher.reset();
        QJ_WR_DEFAULT("Recording rotation rate stopped.");
    }
    fHeartRateObserverClient.reset();
    fOdometerObserverClient.reset();
    fBodyMetricsObserverClient.reset();
    fWatchOrientationObserverClient.reset();
    fMotionStateMediatorClient.reset();
    fWifiClient.reset();
    // The proxy is made again on demand by onWifiScanNotification, should a scan arrive with the
    // writer open.
    fWifiService.reset();
    if (fPressureDispatcher) {
        QJPressure* p = fSources.pressure;
        auto* d = fPressureDispatcher.get();
        QJMotionCore::runSync([p, d] { p->removeDispatcher(QJPressure::kNotificationCompensated, d); });
        fPressureDispatcher.reset();
        QJ_WR_DEFAULT("Recording pressure stopped.");
    }
    teardownVitaraQueries();
}

// ---- health-store queries ----

void QJWorkoutRecording::setupVitaraQueries() {
    auto u = universe();
    if (!u)
        return;
    // Expires together with the recording. A query answer can be waiting on the silo when the
    // recording goes away, so the posted blocks test this before they touch any member. The test
    // keeps nothing alive, so it holds only if the recording is destroyed on that same silo.
    std::weak_ptr<int> alive = fAlive;
    auto silo = u->silo();
    // Each type gets its own query, with the name copied into the callback so that
    // onSampleQueryResult knows which field the answer belongs to.
    for (const char* type : {PVHealthStore::kTypeRestingHeartRate, PVHealthStore::kTypeWalkingHeartRateAverage}) {
        std::string name = type;
        fVitaraQueries.push_back(PVHealthStore::startAnchoredSampleQuery(
            name, [this, alive, silo, name](const PVHealthStore::SampleQuery& result) {
                silo->async([this, alive, name, result] {
                    if (alive.lock())
                        onSampleQueryResult(name, result);
                });
            }));
    }
    // The answer is posted to the silo instead of being handled in place. When this runs on that
    // silo, the handler therefore cannot start before the identifier is stored, and an unset
    // fWorkoutQuery would make it ignore the answer.
    fWorkoutQuery = PVHealthStore::startAnchoredWorkoutQuery(
        fStartTime, PVAbsoluteTimeGetCurrent(), true, [this, alive, silo](const PVHealthStore::WorkoutQuery& result) {
            silo->async([this, alive, result] {
                if (alive.lock())
                    onWorkoutQueryResult(result);
            });
        });
    // Listed with the others too, so that teardownVitaraQueries stops it if no workout was ever
    // found.
    fVitaraQueries.push_back(fWorkoutQuery);
}

// Also takes the identifier off the list, so that teardown does not stop the same query a second
// time.
void QJWorkoutRecording::stopVitaraQuery(PVHealthStore::QueryID id) {
    PVHealthStore::stopQuery(id);
    std::erase(fVitaraQueries, id);
}

void QJWorkoutRecording::teardownVitaraQueries() {
    for (PVHealthStore::QueryID id : fVitaraQueries)
        PVHealthStore::stopQuery(id);
    fVitaraQueries.clear();
    // Makes onWorkoutQueryResult ignore answers already waiting on the silo, so the metadata no
    // longer changes through them after stop.
    fWorkoutQuery = PVHealthStore::kNoQuery;
}

// Only remembers the value in fVitaraInfo; the record itself is written once, by stop. An error or
// an empty answer leaves the field as it was, and a later answer of the same type replaces the
// earlier value.
void QJWorkoutRecording::onSampleQueryResult(const std::string& type, const PVHealthStore::SampleQuery& result) {
    if (result.error != 0) {
        QJ_WR_ERROR("Failed to query Vitara for: %{public}@, error: %{public}@", type.c_str(),
                    std::to_string(result.error).c_str());
        return;
    }
    if (result.samples.empty()) {
        QJ_WR_DEFAULT("Unable to find Vitara results for: %{public}@", type.c_str());
        return;
    }
    // Only the first sample of the answer is used, whatever number came with it.
    const PVHealthStore::QuantitySample& s = result.samples.front();
    QJ_WR_DEFAULT("Found VT Sample: %{private}@", (s.type + " " + std::to_string(s.value)).c_str());
    if (type == PVHealthStore::kTypeRestingHeartRate) {
        fVitaraInfo.restingHeartRate = s.value, fVitaraInfo.has.restingHeartRate = 1;
    } else if (type == PVHealthStore::kTypeWalkingHeartRateAverage) {
        fVitaraInfo.walkingHeartRateAverage = s.value, fVitaraInfo.has.walkingHeartRateAverage = 1;
    } else {
        // Reached only if a type is added to the list in setupVitaraQueries without a branch here.
        PV_ASSERT_MSG(false, "Wiring bug: received unrequested sample type from VT.");
    }
}

void QJWorkoutRecording::onWorkoutQueryResult(const PVHealthStore::WorkoutQuery& result) {
    // The same test covers answers that arrive after teardownVitaraQueries.
    if (fWorkoutQuery == PVHealthStore::kNoQuery)
        return; // stopped after its first sample: later answers do not overwrite it
    if (result.error != 0) {
        QJ_WR_ERROR("Failed to query Vitara for: %{public}@, error: %{public}@", "Workout",
                    std::to_string(result.error).c_str());
        return;
    }
    if (result.samples.empty()) {
        QJ_WR_DEFAULT("Unable to find Vitara results for: %{public}@", "Workout");
        return;
    }
    const PVHealthStore::WorkoutSample& w = result.samples.front();
    QJ_WR_DEFAULT("Found VT Sample: %{private}@", ("Workout " + std::to_string(int(w.activityType))).c_str());
    // Kept under a key of its own, beside the "WorkoutActivityType" that the start event sets, so
    // neither source overwrites the other.
    fMetadata->setValue("WorkoutActivityTypeVT", PVNumber::createUInt64(uint32_t(w.activityType)));
    fVitaraInfo.workoutActivityType = uint32_t(w.activityType), fVitaraInfo.has.workoutActivityType = 1;
    // One workout is enough. On an error or an empty answer this point is not reached, so the
    // query goes on and a later answer can still supply the type.
    stopVitaraQuery(fWorkoutQuery);
    fWorkoutQuery = PVHealthStore::kNoQuery;
}

// ---- records ----

template <class Fill> void QJWorkoutRecording::writeItem(Fill fill) {
    // The one gate for all records: without an open writer the item is dropped silently and fill
    // is not called, so side effects inside fill, such as fixing the elevation level, happen only
    // for items that are really written.
    if (!fWriter || !fWriter->isOpen())
        return;
    JXMsl::Item item;
    // The time of writing, shifted by the privacy offset. The has bit must be set with each value,
    // which is why the two assignments stand together on one line throughout the handlers.
    item.cftime = makeSafeAbsoluteTime(PVAbsoluteTimeGetCurrent()), item.has.cftime = 1;
    fill(item);
    fWriter->writeItem(item, continuousSeconds());
}

// The block captures by reference, which is fine because writeItem runs it before returning. The
// same goes for the other handlers.
void QJWorkoutRecording::onAccelerometerData(const QJAccelerometer::Sample& s) {
    writeItem([&](JXMsl::Item& item) {
        JXMsl::Accel* m = item.mutableWorkoutRecorderAccel()->mutableSuper();
        m->timestamp = s.timestamp, m->has.timestamp = 1;
        m->x = s.acceleration.x, m->has.x = 1;
        m->y = s.acceleration.y, m->has.y = 1;
        m->z = s.acceleration.z, m->has.z = 1;
    });
}

void QJWorkoutRecording::onDeviceMotionData(const QJDeviceMotion::Sample& s) {
    writeItem([&](JXMsl::Item& item) {
        JXMsl::RotationRate* m = item.mutableWorkoutRecorderRotationRate()->mutableSuper();
        m->timestamp = s.timestamp, m->has.timestamp = 1;
        m->x = s.rotationRate[0], m->has.x = 1;
        m->y = s.rotationRate[1], m->has.y = 1;
        m->z = s.rotationRate[2], m->has.z = 1;
    });
}

void QJWorkoutRecording::onPressureData(const QJPressure::Sample& s) {
    writeItem([&](JXMsl::Item& item) {
        JXMsl::Pressure* m = item.mutableWorkoutRecorderPressure()->mutableSuper();
        m->timestamp = s.timestamp, m->has.timestamp = 1;
        // Only the pressure is shifted; the temperature is written as measured.
        m->pressure = s.pressure + fPrivacyPressureOffset, m->has.pressure = 1;
        m->temperature = s.temperature, m->has.temperature = 1;
    });
}

void QJWorkoutRecording::onMarigoldNotification(int32_t n, const QJMarigoldNotifier_Type::NotificationData& data) {
    if (n != QJMarigoldNotifier_Type::kNotificationRaw)
        return;
    const QJMarigoldData& h = data.marigold;
    writeItem([&](JXMsl::Item& item) {
        JXMsl::OnsetHeartRateData* m = item.mutableWorkoutRecorderHeartRate()->mutableSuper();
        m->dataSource = uint32_t(h.dataSource), m->has.dataSource = 1;
        m->heartRate = h.heartRate, m->has.heartRate = 1;
        m->confidence = h.confidence, m->has.confidence = 1;
        m->error = h.error, m->has.error = 1;
        m->timestamp = h.timestamp, m->has.timestamp = 1;
        // A wall-clock time, so it goes through the time offset, and a start of zero stays zero.
        m->startTime = makeSafeAbsoluteTime(h.startTime), m->has.startTime = 1;
        m->mode = uint32_t(h.mode), m->has.mode = 1;
    });
}

void QJWorkoutRecording::onOdometerNotification(int32_t n, const QJOdometerNotifier_Type::NotificationData& data) {
    // The notification number decides which part of data is read. The plain elevation notification
    // is treated like the spectator one, although setupListeners registers only for the latter;
    // any other number is ignored.
    if (n == QJOdometerNotifier_Type::kNotificationElevation ||
        n == QJOdometerNotifier_Type::kNotificationElevationSpectator) {
        const QJElevationChangeEntry& e = data.elevation;
        writeItem([&](JXMsl::Item& item) {
            JXMsl::ElevationChange* m = item.mutableWorkoutRecorderElevation()->mutableSuper();
            m->startTime = makeSafeAbsoluteTime(e.startTime), m->has.startTime = 1;
            m->elevationAscended = uint32_t(e.elevationAscended), m->has.elevationAscended = 1;
            m->elevationDescended = uint32_t(e.elevationDescended), m->has.elevationDescended = 1;
            m->source = uint32_t(e.source), m->has.source = 1;
        });
    } else if (n == QJOdometerNotifier_Type::kNotificationCyclingSpectator) {
        const QJOdometerEntry& o = data.odometer;
        writeItem([&](JXMsl::Item& item) {
            JXMsl::OdometerWithAltitude* m = item.mutableWorkoutRecorderOdometer()->mutableSuper();
            JXMsl::Odometer* s = m->mutableSuper();
            s->startTime = makeSafeAbsoluteTime(o.startTime), s->has.startTime = 1;
            s->distance = o.distance, s->has.distance = 1;
            s->accuracy = o.accuracy, s->has.accuracy = 1;
            // The three altitudes of this record share one zero level. If the first entry has a
            // GPS altitude of 120 and a ground altitude of 118, they are written as 0 and -2, so
            // their difference survives. If the GPS altitude is 0, the ground altitude sets the
            // level instead.
            s->gpsAltitude = makeSafeAbsoluteElevation(o.gpsAltitude), s->has.gpsAltitude = 1;
            s->speed = o.gpsSpeed, s->has.speed = 1;
            s->rawSpeed = o.rawSpeed, s->has.rawSpeed = 1;
            s->odometer = o.odometer, s->has.odometer = 1;
            s->gpsSpeedAccuracy = o.gpsSpeedAccuracy, s->has.gpsSpeedAccuracy = 1;
            s->timestampGps = makeSafeAbsoluteTime(o.timestampGps), s->has.timestampGps = 1;
            s->originDevice = uint32_t(o.originDevice), s->has.originDevice = 1;
            s->quality = uint32_t(o.qualityMark), s->has.quality = 1;
            m->groundAltitude = makeSafeAbsoluteElevation(o.groundAltitude), m->has.groundAltitude = 1;
            m->groundAltitudeUncertainty = o.groundAltitudeUncertainty, m->has.groundAltitudeUncertainty = 1;
            m->smoothedGPSAltitude = makeSafeAbsoluteElevation(o.smoothedGPSAltitude), m->has.smoothedGPSAltitude = 1;
            m->smoothedGPSAltitudeUncertainty = o.smoothedGPSAltitudeUncertainty;
            m->has.smoothedGPSAltitudeUncertainty = 1;
        });
    }
}

void QJWorkoutRecording::onWatchOrientationNotification(
    int32_t n, const QJWatchOrientationSettingsNotifier_Type::NotificationData& data) {
    if (n != QJWatchOrientationSettingsNotifier_Type::kNotificationOrientationSettings)
        return;
    // Stored as well as written, since stop writes the last known orientation once more at the
    // end.
    fWatchOrientation = {data.wrist, data.crown};
    writeWatchOrientation();
}

// Called for each orientation notification and by stop, so the files can hold several of these
// records. The one from stop is there even when older files were pruned.
void QJWorkoutRecording::writeWatchOrientation() {
    if (fDisableWatchOrientation)
        return;
    writeItem([&](JXMsl::Item& item) {
        JXMsl::WatchOrientationSettings* m = item.mutableWorkoutRecorderWatchOrientationSettings()->mutableSuper();
        m->crown = uint32_t(fWatchOrientation.fCrown), m->has.crown = 1;
        m->wrist = uint32_t(fWatchOrientation.fWrist), m->has.wrist = 1;
    });
}

void QJWorkoutRecording::resetBodyMetrics() {
    fBodyMetrics = defaultBodyMetrics();
}

void QJWorkoutRecording::onVerbenametryNotification(int32_t n,
                                                    const QJVerbenametryNotifier_Type::NotificationData& data) {
    // Repeated notifications with unchanged metrics write nothing. Metrics equal to the defaults
    // are also skipped here, but stop still writes them in its closing record.
    if (n != QJVerbenametryNotifier_Type::kNotificationBodyMetrics || data.bodyMetrics == fBodyMetrics)
        return;
    fBodyMetrics = data.bodyMetrics;
    writeBodyMetrics();
}

// Writes whatever fBodyMetrics holds, which is the defaults until a differing notification has
// arrived.
void QJWorkoutRecording::writeBodyMetrics() {
    if (fDisableBodyMetrics)
        return;
    const QJBodyMetrics& b = fBodyMetrics;
    writeItem([&](JXMsl::Item& item) {
        JXMsl::BodyMetrics* m = item.mutableWorkoutRecorderBodyMetrics()->mutableSuper();
        m->gender = b.gender, m->has.gender = 1;
        m->heightM = b.heightM, m->has.heightM = 1;
        m->weightKG = b.weightKg, m->has.weightKG = 1;
        m->vo2max = b.vo2max, m->has.vo2max = 1;
        m->age = b.age, m->has.age = 1;
        m->hrmin = b.hrmin, m->has.hrmin = 1;
        m->hrmax = b.hrmax, m->has.hrmax = 1;
        m->hronset = b.hronset, m->has.hronset = 1;
    });
}

// Written by stop only, after the queries had the whole recording to answer. Fields whose query
// gave nothing keep their has bits unset, so a reader can tell "unknown" from a value of zero.
void QJWorkoutRecording::writeVitaraInfo() {
    if (fDisableVitaraInfo)
        return;
    writeItem([&](JXMsl::Item& item) { *item.mutableWorkoutRecorderVitaraInfo() = JXMsl::WorkoutRecorderVitaraInfo(fVitaraInfo); });
}

void QJWorkoutRecording::writeStrideCalBins() {
    // Tested here although writeItem would drop the items anyway: it spares the two synchronous
    // calls to the step count service.
    if (fDisableStrideCalBins || !isWriterOpen())
        return;
    auto u = universe();
    auto vendor = u ? u->vendor() : nullptr;
    // Without a running step count service the bins are left out and the recording is otherwise
    // complete.
    if (!vendor || !vendor->isServiceRunning("QJStepCountNotifier"))
        return;
    auto steps = vendor->proxyForService<QJStepCountNotifierProtocol>("QJStepCountNotifier");
    if (!steps)
        return;
    // A synchronous call, so stop waits for the answer here and again for the second table. Each
    // bin becomes an item of its own.
    for (const JXPedometerBin& bin : steps->syncgetCopyRawSpeedToKValueBins()) {
        writeItem([&](JXMsl::Item& item) {
            JXMsl::StrideCalBin* m = item.mutableStrideCalBin();
            m->begin = bin.begin, m->has.begin = 1;
            m->end = bin.end, m->has.end = 1;
            m->kValue = bin.valueOut, m->has.kValue = 1;
            m->state = uint32_t(bin.state), m->has.state = 1;
        });
        QJ_WR_DEFAULT("RawSpeedToKValue entry,begin,%f,end,%f,kValue,%f,state,%d", bin.begin, bin.end, bin.valueOut,
                      int(bin.state));
    }
    for (const JXPedometerBin& bin : steps->syncgetCopyStepCadenceToStrideLengthBins()) {
        writeItem([&](JXMsl::Item& item) {
            JXMsl::StepCadenceToStrideLengthBin* m = item.mutableStepCadenceToStrideLengthBin();
            m->begin = bin.begin, m->has.begin = 1;
            m->end = bin.end, m->has.end = 1;
            m->strideLength = bin.valueOut, m->has.strideLength = 1;
            m->state = uint32_t(bin.state), m->has.state = 1;
        });
        QJ_WR_DEFAULT("StepCadenceToStrideLength entry,begin,%f,end,%f,strideLength,%f,state,%d", bin.begin, bin.end,
                      bin.valueOut, int(bin.state));
    }
}

// Each workout event is written as a record, whatever its type; the metadata is changed only by
// updates that name a workout type and by starts.
void QJWorkoutRecording::onMotionStateMediatorNotification(int32_t n,
                                                           const QJMotionStateMediator_Type::NotificationData& data) {
    if (n != QJMotionStateMediator_Type::kNotificationWorkoutEvent)
        return;
    const auto& e = data.workoutEvent;
    // An update with workout type 0 carries no prediction and leaves the previous one in place.
    // Later predictions overwrite earlier ones, so the metadata ends up with the last.
    if (e.workoutType != 0 && e.eventType == QJMotionStateMediator_Type::kEventUpdate) {
        fMetadata->setValue("PredictedWorkoutType", PVNumber::createSInt32(e.workoutType));
        fMetadata->setValue("PredictedWorkoutLocationType", PVNumber::createSInt32(e.locationType));
    } else if (e.eventType == QJMotionStateMediator_Type::kEventStart) {
        // The type the workout was started with, stored apart from the predicted one and even when
        // it is 0.
        fMetadata->setValue("WorkoutActivityType", PVNumber::createSInt32(e.workoutType));
        if (QJPlatformInfo::isInternalBuild())
            fMetadata->setValue("InternalInstall", PVBoolean::trueValue());
    }
    QJ_WR_DEFAULT("Received: WorkoutEventType: %ld WorkoutType: %ld Location: %ld", long(e.eventType),
                  long(e.workoutType), long(e.locationType));
    writeItem([&](JXMsl::Item& item) {
        JXMsl::WorkoutEvent* m = item.mutableWorkoutRecorderWorkoutEvent()->mutableSuper();
        m->workoutType = uint32_t(e.workoutType), m->has.workoutType = 1;
        m->eventType = uint32_t(e.eventType), m->has.eventType = 1;
        m->eventTime = makeSafeAbsoluteTime(e.eventTime), m->has.eventTime = 1;
        m->startTime = makeSafeAbsoluteTime(e.startTime), m->has.startTime = 1;
        // DBL_MAX marks a workout that has not ended; the field then stays unset. The comma joins
        // both assignments into one statement, so the condition governs the has bit as well.
        if (e.endTime != DBL_MAX)
            m->endTime = makeSafeAbsoluteTime(e.endTime), m->has.endTime = 1;
        m->workoutLocationType = uint32_t(e.locationType), m->has.workoutLocationType = 1;
    });
}

void QJWorkoutRecording::onWifiScanNotification(int32_t n) {
    // The open writer is checked before the fetch, so no result is requested that could not be
    // stored.
    if (n != QJWifiService_Type::kNotificationScan || fDisableWifiScans || !isWriterOpen())
        return;
    auto u = universe();
    // The proxy is made on the first scan and then reused until teardownListeners drops it. If it
    // cannot be made, this scan is skipped and the next notification tries again.
    if (!fWifiService && u && u->vendor()) {
        // On the recorder's behalf, so that the reply finds its way back to this silo.
        auto half = u->vendor()->proxyForService("QJWifiService", "QJWorkoutRecorder");
        if (half)
            fWifiService = std::static_pointer_cast<QJIntersiloProxy>(half)->as<QJWifiServiceProtocol>();
    }
    if (!fWifiService)
        return;
    // The reply can come after the recording is gone, and the raw this in the block would then
    // dangle; the block checks this token first.
    std::weak_ptr<int> alive = fAlive;
    fWifiService->fetchScanResultWithReply(
        QJReply<void(QJWifiService_Type::ScanResult)>([this, alive](QJWifiService_Type::ScanResult result) {
            if (alive.lock())
                onWifiScanResult(&result);
        }));
}

// Writes one item per scan, with an entry for each access point. A null result still gives an
// item, only without entries.
void QJWorkoutRecording::onWifiScanResult(const QJWifiService_Type::ScanResult* result) {
    if (!isWriterOpen())
        return; // the recording stopped meanwhile
    writeItem([&](JXMsl::Item& item) {
        JXMsl::WifiScanResults* scan = item.mutableWorkoutRecorderWifiScanResults()->mutableSuper();
        if (!result)
            return;
        for (const auto& ap : result->accessPoints) {
            // The address serves only as the key of the lookup table and is not written or logged;
            // the file gets its position in the table instead.
            const uint64_t mac = ap.mac().toUInt64();
            auto it = std::find(fWifiLookupTable.begin(), fWifiLookupTable.end(), mac);
            if (it == fWifiLookupTable.end())
                it = fWifiLookupTable.insert(fWifiLookupTable.end(), mac);
            // The first address seen gets 0, the next new one 1, and so on; an address seen again
            // gets its old number. This holds because the table only grows at its end while
            // recording, so do not sort it or remove entries.
            const uint64_t id = uint64_t(it - fWifiLookupTable.begin());
            JXMsl::WifiScanEntry* entry = scan->addEntries();
            entry->entryId = id, entry->has.entryId = 1;
            entry->rssi = ap.rssi(), entry->has.rssi = 1;
            entry->timestamp = ap.timestamp(), entry->has.timestamp = 1;
            QJ_WR_DEFAULT("WiFi scan entry,id,%d,rssi,%d,timestamp,%f", int(id), ap.rssi(), ap.timestamp());
        }
    });
}
