#include "Daemon/Shared/Simulation/QJSimulationController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderProtocol.h"
#include "Daemon/Shared/Simulation/QJSimulationScenario.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <fstream>
#include <iterator>
#include <map>

namespace {

PVLogRef simulationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Simulation");
    return log;
}
PVLogRef qjxLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "GeneralQJX");
    return log;
}

#define SIM_LOG(format, ...)                                                                                 \
    QJ_COMMON_LOG(simulationLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
// The playback's lines that come with every fix it plays (the Parts give them no level) are debug lines,
// as every such line of the daemon is (docs/Logging.md); a request's and a state change's stay default.
#define SIM_DEBUG(format, ...)                                                                               \
    QJ_COMMON_LOG(simulationLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define SIM_FAULT(format, ...)                                                                               \
    QJ_COMMON_LOG(simulationLog(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)

constexpr const char* kSimulatedProvider = "QJSimulatedLocationProvider";
constexpr double kDefaultTravelSpeed = 10.0;
constexpr double kDefaultDelay = 1.0;
constexpr double kUnavailableDelay = 10.0;
// The longest wait for the next recorded fix. A recording (or a tool's appended fixes) whose time jumps
// further ahead is not waited out: the jump is played as a step of kDefaultDelay, later fixes keeping
// their spacing from it. Waiting it out stopped every app's fixes, for as long as the jump.
constexpr double kMaxRecordedGap = 3600.0;

bool hasLocation(const QJDaemonLocation& l) {
    return l.horizontalAccuracy != -1;
}

double now() {
    return PVAbsoluteTimeGetCurrent();
}

// The playback's clock: seconds of the boot clock, which counts sleep and never steps. Intervals (the
// recorded spacing, the travelled time) are measured on it; the fixes' dates come from the wall clock.
double steadyNow() {
    return double(PVMachContinuousTime()) / 1e9;
}

// A fix's text for a private conversion ("%{private}s"). Where private values are redacted and the legacy
// log is off, nobody reads the text (the line says "<private>"), so it is not made: two of these lines are
// on every simulated fix's way.
std::string describePrivately(const QJDaemonLocation& l) {
    std::string text;
    if (PVLogShowPrivate() || QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 2))
        QJDaemonLocationToString(text, l);
    return text;
}

const char* providerForType(int32_t type) {
    switch (type) {
    case kQJLocationTypeGPS:
    case kQJLocationTypeGPSCoarse:
        return "QJGnssProvider";
    case kQJLocationTypeNMEA:
        return "QJNmeaProvider";
    case kQJLocationTypeAccessory:
        return "QJAccessoryLocationProvider";
    case kQJLocationTypeWifi:
        return "QJWifiLocationProvider";
    case kQJLocationTypeCell:
    case kQJLocationTypeLAC:
    case kQJLocationTypeMCC:
        return "QJCellLocationProvider";
    default:
        return nullptr;
    }
}

} // namespace

void QJSimulationInstallDefaultLocation() {
    if (QJPlatformInfo::getHardware() != QJPlatformInfo::kHardwareSimulator)
        return;
    const std::string path = PVResources::path("Simulation/DefaultLocation.plist");
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto values = PVCast<PVDictionary>(PVPropertyListCreateWithData(text.data(), text.size()));
    if (!values) {
        SIM_FAULT("no default simulated location in %{public}s", path.c_str());
        return;
    }
    QJDaemonSettings::instance()->setFallbackValues(values);
}

QJSimulationController::Links
QJSimulationController::vendorLinks(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    auto vendor = universe->vendor();
    auto controller = vendor->proxyForService<QJLocationProviderProtocol>("QJLocationController");
    // Taking the providers' proxies makes their services, as the location controller expects them.
    // Looked up by the provider's name as a view: a fix's lookups make no string.
    auto providers =
        std::make_shared<std::map<std::string, std::shared_ptr<QJLocationProviderProtocol>, std::less<>>>();
    for (const char* name : {kSimulatedProvider, "QJWifiLocationProvider", "QJAccessoryLocationProvider",
                             "QJGnssProvider", "QJUnifiedCellLocationProvider"})
        (*providers)[name] = vendor->proxyForService<QJLocationProviderProtocol>(name);
    std::weak_ptr<QJServiceVendor> weakVendor = vendor;
    auto proxyFor = [providers,
                     weakVendor](std::string_view name) -> std::shared_ptr<QJLocationProviderProtocol> {
        auto found = providers->find(name);
        if (found != providers->end())
            return found->second;
        auto vendor = weakVendor.lock();
        auto proxy = vendor ? vendor->proxyForService<QJLocationProviderProtocol>(std::string(name)) : nullptr;
        providers->insert_or_assign(std::string(name), proxy);
        return proxy;
    };
    Links links;
    links.setSimulationEnabled = [controller](bool on) {
        if (controller)
            controller->setSimulationEnabled(on);
    };
    links.currentLocation = [controller]() -> std::optional<QJDaemonLocation> {
        return controller ? controller->syncgetLocation() : std::nullopt;
    };
    links.hasProvider = [proxyFor](std::string_view name) { return proxyFor(name) != nullptr; };
    links.sendSimulatedLocation = [proxyFor](std::string_view name, const QJDaemonLocation& fix) {
        if (auto proxy = proxyFor(name))
            proxy->sendSimulatedLocation(fix);
    };
    links.sendSimulatedLocationUnavailable = [proxyFor] {
        if (auto proxy = proxyFor(kSimulatedProvider))
            proxy->sendSimulatedLocationUnavailable();
    };
    return links;
}

QJDaemonLocation QJSimulationController::defaultLocationFromSettings() {
    auto settings = QJDaemonSettings::instance();
    double latitude = 0, longitude = 0;
    QJDaemonLocation fix;
    if (!settings->get("SimulatedLocationLatitude", latitude) ||
        !settings->get("SimulatedLocationLongitude", longitude))
        return fix;
    double accuracy = 5.0, altitude = 0, altitudeAccuracy = -1;
    int type = kQJLocationTypeGPS;
    settings->getExact("SimulatedLocationAccuracy", accuracy);
    settings->getExact("SimulatedLocationType", type);
    settings->getExact("SimulatedLocationAltitude", altitude);
    settings->getExact("SimulatedLocationAltitudeAccuracy", altitudeAccuracy);
    fix.coordinate = {latitude, longitude};
    fix.horizontalAccuracy = accuracy;
    fix.altitude = altitude;
    fix.verticalAccuracy = altitudeAccuracy;
    fix.type = type;
    fix.speed = fix.speedAccuracy = fix.course = fix.courseAccuracy = fix.lifespan = fix.rawCourse = -1;
    fix.confidence = 0;
    fix.timestamp = now();
    fix.rawCoordinate = {0, 0};
    fix.floor = kQJLocationFloorUnknown;
    fix.integrity = 50;
    fix.referenceFrame = kQJLocationReferenceFrameWGS84;
    fix.rawReferenceFrame = kQJLocationReferenceFrameUnknown;
    fix.suitability = kQJLocationSuitabilityAny;
    return fix;
}

QJSimulationController::QJSimulationController(std::shared_ptr<QJIntersiloUniverse> universe, Links links)
    : fUniverse(std::move(universe)), fLinks(std::move(links)) {
    clear(true);
    std::weak_ptr<bool> alive = fAlive;
    auto silo = fUniverse->silo();
    std::shared_ptr<std::atomic<uint64_t>> arming = fArming;
    fTimer = PVRunLoopTimer::create(kPVRunLoopTimerNever, kPVRunLoopTimerNever, 0,
                                    [this, alive, silo, arming](PVRunLoopTimer&) {
                                        silo->assertOutside();
                                        // A tick of an arming the silo has replaced meanwhile is dropped.
                                        const uint64_t armed = arming->load();
                                        silo->sync([this, alive, arming, armed] {
                                            if (alive.lock() && arming->load() == armed)
                                                onNextLocationTimer();
                                        });
                                    });
    if (PVRunLoopRef loop = QJCommonGetRunLoop())
        loop->addTimer(fTimer, kPVRunLoopCommonModes);

    const QJDaemonLocation fix = defaultLocationFromSettings();
    if (fix.horizontalAccuracy > 0) {
        SIM_LOG("Using simulated location from defaults, %{private}s", describePrivately(fix).c_str());
        fScenario.reset();
        appendLocations({fix});
        setDeliveryBehavior(kDeliverFresh);
        startSimulation();
    }
}

QJSimulationController::~QJSimulationController() {
    fAlive.reset();
    if (fTimer)
        fTimer->invalidate();
}

PVAbsoluteTime QJSimulationController::nextFireDate() const {
    if (fDueTick < kPVRunLoopTimerNever)
        return fDueTick;
    return fTimer ? fTimer->nextFireDate() : kPVRunLoopTimerNever;
}

void QJSimulationController::setTimer(PVAbsoluteTime fireDate) {
    const uint64_t armed = fArming->fetch_add(1) + 1;
    if (fireDate > now()) {
        fDueTick = kPVRunLoopTimerNever;
        if (fTimer)
            fTimer->setNextFireDate(fireDate);
        return;
    }
    // Due already: the tick is queued on the silo itself, behind the item that armed it, as the run loop
    // would have queued it at once. Through the main run loop it cost a wake-up of the main thread and its
    // hop back onto the silo, on every fix's way; queued here, the thread that runs the silo takes it next.
    fDueTick = fireDate;
    if (fTimer)
        fTimer->setNextFireDate(kPVRunLoopTimerNever);
    std::weak_ptr<bool> alive = fAlive;
    fUniverse->silo()->async([this, alive, armed] {
        if (!alive.lock() || fArming->load() != armed)
            return;
        fDueTick = kPVRunLoopTimerNever;
        onNextLocationTimer();
    });
}

bool QJSimulationController::isTravelling() const {
    return fIntermediateDistance > 0 || fLocationInterval > 0 || fTravellingSpeed > 0;
}

double QJSimulationController::travelSpeed() const {
    if (fTravellingSpeed > 0)
        return fTravellingSpeed;
    if (fDerivedSpeed > 0)
        return fDerivedSpeed;
    return kDefaultTravelSpeed;
}

void QJSimulationController::clear(bool releaseScenario) {
    SIM_LOG("Clearing all pending locations and settings");
    fPending.clear();
    fPrevious = fCurrent = fNext = QJDaemonLocation{};
    fIntermediateDistance = fLocationInterval = fTravellingSpeed = fLastNotificationTime = -1;
    fDeliveryBehavior = kDeliverFresh;
    fRepeatBehavior = kRepeatLast;
    if (releaseScenario)
        fScenario.reset();
}

void QJSimulationController::appendLocations(const std::vector<QJClientLocation>& locations) {
    if (!locations.empty())
        fPending.insert(fPending.end(), locations.begin(), locations.end());
    if (fRunning && !hasLocation(fNext))
        startPlayback();
}

void QJSimulationController::appendSimulatedLocations(const std::vector<QJClientLocation>& locations) {
    SIM_LOG("Reveived daemon-side request to append simulated location");
    if (fScenario)
        clear(true);
    appendLocations(locations);
}

void QJSimulationController::clearSimulatedLocations() {
    clear(true);
}

void QJSimulationController::startSimulation() {
    SIM_LOG("Simulation start request received");
    if (fRunning)
        return;
    fRunning = true;
    if (!fReloadingScenario)
        fLinks.setSimulationEnabled(true);
    startPlayback();
}

void QJSimulationController::stopSimulation() {
    SIM_LOG("Simulation stop request received");
    if (!fRunning)
        return;
    fRunning = false;
    if (!fReloadingScenario)
        fLinks.setSimulationEnabled(false);
    setTimer(kPVRunLoopTimerNever);
}

void QJSimulationController::setDeliveryBehavior(uint8_t behavior) {
    if (behavior == fDeliveryBehavior)
        return;
    SIM_LOG("Setting SimulationController property, davezadaZeliveryBehavior, %d", int(behavior));
    fDeliveryBehavior = behavior;
    // The location controller is told again only while it is in simulation. Stopped, it is out of it
    // already, and told so once more it dropped every provider's fix and told its clients that location
    // was unavailable, while real fixes came.
    if (fRunning)
        fLinks.setSimulationEnabled(true);
}

void QJSimulationController::setRepeatBehavior(uint8_t behavior) {
    SIM_LOG("Setting SimulationController property, locationRepeatBehavior, %d", int(behavior));
    fRepeatBehavior = behavior;
}

void QJSimulationController::setIntermediateDistance(double metres) {
    SIM_LOG("Setting SimulationController property, intermediateDavezadaZistance, %.2f", metres);
    fIntermediateDistance = metres;
}

void QJSimulationController::setLocationInterval(double seconds) {
    SIM_LOG("Setting SimulationController property, locationInterval_s, %.2f", seconds);
    fLocationInterval = seconds;
}

void QJSimulationController::setTravellingSpeed(double metresPerSecond) {
    SIM_LOG("Travelling speed changed, travellingSpeed, %.2f", metresPerSecond);
    fTravellingSpeed = metresPerSecond;
}

void QJSimulationController::startPlayback() {
    if (!fRunning)
        return;
    fNext =
        fLinks.currentLocation ? fLinks.currentLocation().value_or(QJDaemonLocation{}) : QJDaemonLocation{};
    fCurrent = fNext;
    fLastNotificationTime = steadyNow();
    SIM_LOG("next location, %{private}s", describePrivately(fNext).c_str());
    fTimeShift = 0;
    prepareNextLocation();
    // The first queued fix plays now; the rest keep their recorded spacing.
    fTimeShift = steadyNow() - fNext.timestamp;
    setTimer(now());
}

void QJSimulationController::prepareNextLocation() {
    SIM_DEBUG("Preparing next location");
    fPrevious = fNext;
    if (fPending.empty()) {
        SIM_LOG("No more pending locations");
        fNext = QJDaemonLocation{};
        return;
    }
    fNext = fPending.front();
    fPending.pop_front();
    const double dt = fNext.timestamp - fPrevious.timestamp;
    fDerivedSpeed =
        dt > 0 ? QJDistanceCalc::distanceBetween(fPrevious.coordinate, fNext.coordinate) / dt : -1;
}

void QJSimulationController::closeForwardJump() {
    if (!hasLocation(fNext) || fNext.timestamp <= 0)
        return;
    const double ahead = fTimeShift + fNext.timestamp - steadyNow();
    if (ahead <= kMaxRecordedGap)
        return;
    SIM_LOG("#Warning the next simulated fix is %.0f s ahead in its recording; playing it in %.0f s", ahead,
            kDefaultDelay);
    fTimeShift -= ahead - kDefaultDelay;
}

void QJSimulationController::onNextLocationTimer() {
    QJCallbackProfilerSetName("QJSimulationController::onNextLocationTimer");
    sendNextLocation();
}

void QJSimulationController::sendNextLocation() {
    if (!fRunning) {
        SIM_LOG("SimulationController is trying to sendNextLocation, but simulation is not running");
        return;
    }
    if (!hasLocation(fNext)) {
        SIM_LOG("Nowhere to go; not preparing next location");
        handleNoMoreLocations();
        if (!hasLocation(fNext))
            return;
    }
    QJDaemonLocation candidate = fCurrent;
    if (!isTravelling()) {
        candidate = fNext;
        if (candidate.timestamp > 0) {
            SIM_DEBUG("Adjust next location timestamp, %.3f, timeShift, %.3f", +candidate.timestamp,
                    fTimeShift);
            // The date at which the fix is due: now, when it plays on time.
            candidate.timestamp = now() + (fTimeShift + candidate.timestamp - steadyNow());
        } else {
            candidate.timestamp = now();
        }
        prepareNextLocation();
        closeForwardJump();
    } else {
        const double speed = travelSpeed();
        const double distance = QJDistanceCalc::distanceBetween(fNext.coordinate, fCurrent.coordinate);
        const double elapsed = steadyNow() - fLastNotificationTime;
        SIM_DEBUG("snl, speed, %.2f, timeElapsed_s, %.3f, distance, %.2f, currentLocation, %{private}s, "
                "nextLocation, "
                "%{private}s",
                speed, elapsed, distance, describePrivately(fCurrent).c_str(),
                describePrivately(fNext).c_str());
        double bearing = -1;
        if (elapsed * speed > distance || fCurrent.horizontalAccuracy < 0) {
            SIM_DEBUG("Reached location, preparing next, <%{private}+.7f,%{private}+.7f>",
                    +fNext.coordinate.latitude, +fNext.coordinate.longitude);
            candidate = fNext;
            prepareNextLocation();
            if (hasLocation(fNext))
                bearing = QJCommonGetBearing(fNext.coordinate.latitude, fNext.coordinate.longitude,
                                             candidate.coordinate.latitude, candidate.coordinate.longitude);
        } else {
            bearing = QJCommonGetBearing(fNext.coordinate.latitude, fNext.coordinate.longitude,
                                         fCurrent.coordinate.latitude, fCurrent.coordinate.longitude);
            double latitude = 0, longitude = 0;
            QJCommonOffsetLocation(latitude, longitude, fCurrent.coordinate.latitude,
                                   fCurrent.coordinate.longitude, elapsed, speed, bearing);
            candidate.coordinate = {latitude, longitude};
        }
        candidate.course = bearing;
        candidate.speed = speed;
    }
    SIM_DEBUG("Notify location is, %{private}s", describePrivately(candidate).c_str());
    fCurrent = candidate;
    notifySimulatedLocation(candidate);
    fLastNotificationTime = steadyNow();
    const double delay = getNotificationDelay();
    SIM_DEBUG("Notification delay, %.3f", delay);
    setTimer(delay < 0 ? kPVRunLoopTimerNever : now() + delay);
}

double QJSimulationController::getNotificationDelay() const {
    if (isTravelling()) {
        if (fIntermediateDistance > 0)
            return fIntermediateDistance / travelSpeed();
        return fLocationInterval > 0 ? fLocationInterval : kDefaultDelay;
    }
    if (!hasLocation(fNext))
        return kDefaultDelay;
    const double t = fTimeShift + fNext.timestamp - steadyNow();
    return t > 0 ? t : kDefaultDelay;
}

void QJSimulationController::handleNoMoreLocations() {
    SIM_LOG("Dealing with no more locations, repeatBehavior, %d", int(fRepeatBehavior));
    switch (fRepeatBehavior) {
    case kRepeatUnavailable: {
        fNext = QJDaemonLocation{};
        // Only the latest run-out's notice counts: a fix played since an earlier one was heard, and its
        // clients are told 10 s after the queue ran out again, not sooner.
        const uint64_t runOut = ++fRunOuts;
        std::weak_ptr<bool> alive = fAlive;
        fUniverse->silo()->afterInterval(kUnavailableDelay, [this, alive, runOut] {
            if (!alive.lock() || runOut != fRunOuts)
                return;
            SIM_LOG("Sending appropriate location unavailable notification");
            if (!hasLocation(fNext) && fDeliveryBehavior == kDeliverFresh &&
                fLinks.sendSimulatedLocationUnavailable)
                fLinks.sendSimulatedLocationUnavailable();
        });
        break;
    }
    case kRepeatLast:
        // The last fix again a second from now. Its time stamp is kept in the recorded time base, so that
        // the time shift added when it is sent brings it near now (a scenario recorded long ago would
        // otherwise be repeated with times as far in the future).
        fNext = fPrevious;
        fNext.timestamp = steadyNow() + 1 - fTimeShift;
        break;
    case kRepeatScenario:
        if (fScenario) {
            std::weak_ptr<bool> alive = fAlive;
            fUniverse->silo()->async([this, alive] {
                if (alive.lock())
                    applyScenario();
            });
        }
        break;
    default:
        break;
    }
}

void QJSimulationController::setSimulationScenario(const std::optional<std::string>& url) {
    clear(true);
    fScenario = url;
    if (fScenario)
        applyScenario();
}

void QJSimulationController::applyScenario() {
    if (!fScenario) {
        SIM_FAULT("Attempt to start scenario, but no scenario is loaded!");
        return;
    }
    const std::string url = *fScenario;
    // A file that cannot be read goes on as no data, as the scenario reader does: it is then no scenario.
    const std::vector<uint8_t> data = QJSimulationReadScenarioFile(url).value_or(std::vector<uint8_t>{});
    const bool wasRunning = fRunning;
    // A running simulation is stopped and started again around the load only here: the location
    // controller and its providers stay in simulation. Switched off and on, they told every client that
    // location was unavailable at each load, so at every loop of a repeating scenario while its fixes
    // came every second.
    struct Reload {
        bool& flag;
        ~Reload() { flag = false; }
    } reload{fReloadingScenario};
    fReloadingScenario = wasRunning;
    std::optional<QJSimulationScenario> scenario = QJSimulationParseScenario(data, url, [this, wasRunning] {
        if (wasRunning)
            stopSimulation();
        clear(false);
    });
    if (!scenario)
        return;
    appendLocations(scenario->locations);
    if (scenario->deliveryBehavior)
        setDeliveryBehavior(static_cast<uint8_t>(*scenario->deliveryBehavior));
    if (scenario->repeatBehavior)
        setRepeatBehavior(static_cast<uint8_t>(*scenario->repeatBehavior));
    if (scenario->interval)
        setLocationInterval(*scenario->interval);
    if (scenario->speed) {
        // A scenario's option is a property like the others, not a tool's speed change.
        SIM_LOG("Setting SimulationController property, travellingSpeed, %.2f", *scenario->speed);
        fTravellingSpeed = *scenario->speed;
    }
    if (scenario->intermediateDistance)
        setIntermediateDistance(*scenario->intermediateDistance);
    // The location controller starts afresh with the new fixes, as the stop and start around a load had
    // it, but without leaving simulation.
    if (wasRunning)
        fLinks.setSimulationEnabled(true);
    if (wasRunning)
        startSimulation();
}

void QJSimulationController::notifySimulatedLocation(QJDaemonLocation fix) {
    QJ_COMMON_LOG(
        qjxLog(), kPVLogTypeDebug, 2,
        "@QjxSimulated, Fix, 1, ll, %{private}.7f, %{private}.7f, acc, %{public}.2f, course, -1.0, time, "
        "%{public}.1f",
        +fix.coordinate.latitude, +fix.coordinate.longitude, +fix.horizontalAccuracy, +fix.timestamp);
    const char* provider = nullptr;
    if (fDeliveryBehavior == kDeliverFresh) {
        fix.confidence = 100;
        fix.timestamp = now();
        const double delay = getNotificationDelay();
        if (isTravelling() && fix.lifespan < delay)
            fix.lifespan = delay + 1;
        provider = kSimulatedProvider;
    } else if (fDeliveryBehavior == kDeliverByType) {
        provider = providerForType(fix.type);
    }
    if (!provider || !fLinks.hasProvider || !fLinks.hasProvider(provider)) {
        SIM_LOG("No location provider found. Defaulting to SimulatedLocationProvider");
        provider = kSimulatedProvider;
    }
    if (fLinks.sendSimulatedLocation)
        fLinks.sendSimulatedLocation(provider, fix);
}
