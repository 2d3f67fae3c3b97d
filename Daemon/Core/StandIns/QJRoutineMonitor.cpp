#include "Daemon/Core/StandIns/QJRoutineMonitor.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PVLogRef routineLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "RoutineMonitor");
    return log;
}

struct TestLocations {
    std::mutex mutex;
    std::optional<std::vector<QJRoutineFixtureLocation>> locations;
};
TestLocations& testLocations() {
    static auto* t = new TestLocations; // read from the service's silo until the process ends
    return *t;
}

std::optional<double> number(const PVDictionaryRef& d, const char* key) {
    double v = 0;
    auto n = d->valueForKeyAs<PVNumber>(key);
    if (!n || !n->getDouble(v) || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// The fixture file, read without following a link and at most kQJRoutineFixtureMaxBytes of it.
std::optional<std::vector<uint8_t>> readFixture(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    std::optional<std::vector<uint8_t>> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kQJRoutineFixtureMaxBytes) {
        std::vector<uint8_t> bytes(size_t(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += size_t(n);
        }
        if (done == bytes.size())
            out = std::move(bytes);
    }
    ::close(fd);
    return out;
}

double distanceMeters(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kEarthRadius = 6371008.8;
    constexpr double kRadians = M_PI / 180.0;
    const double dLat = (lat2 - lat1) * kRadians, dLon = (lon2 - lon1) * kRadians;
    const double a = std::sin(dLat / 2) * std::sin(dLat / 2) + std::cos(lat1 * kRadians) *
                                                                   std::cos(lat2 * kRadians) *
                                                                   std::sin(dLon / 2) * std::sin(dLon / 2);
    return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(a)));
}

} // namespace

std::optional<std::vector<QJRoutineFixtureLocation>> QJRoutineParseFixture(const void* bytes, size_t length) {
    if (!bytes || length == 0 || length > kQJRoutineFixtureMaxBytes) {
        PVLOG_DEFAULT(routineLog(), "#Warning routine fixture: empty or too large");
        return std::nullopt;
    }
    auto top = PVCast<PVDictionary>(PVPropertyListCreateWithData(bytes, length));
    auto list = top ? top->valueForKeyAs<PVArray>("LocationsOfInterest") : nullptr;
    if (!list) {
        PVLOG_DEFAULT(routineLog(),
                      "#Warning routine fixture: not a dictionary with \"LocationsOfInterest\"");
        return std::nullopt;
    }
    std::vector<QJRoutineFixtureLocation> out;
    for (size_t i = 0; i < list->count() && out.size() < kQJRoutineFixtureMaxLocations; ++i) {
        auto entry = PVCast<PVDictionary>(list->valueAt(i));
        if (!entry)
            continue;
        const auto type = number(entry, "Type");
        const auto latitude = number(entry, "Latitude");
        const auto longitude = number(entry, "Longitude");
        if (!type || !latitude || !longitude || std::fabs(*latitude) > 90 || std::fabs(*longitude) > 180 ||
            *type != std::trunc(*type) || std::fabs(*type) > 1000) {
            PVLOG_DEFAULT(routineLog(), "#Warning routine fixture: entry %{public}zu skipped", i);
            continue;
        }
        QJRoutineFixtureLocation l;
        l.location.type = int32_t(*type);
        l.location.latitude = *latitude;
        l.location.longitude = *longitude;
        l.uncertainty = std::max(0.0, number(entry, "Uncertainty").value_or(0));
        if (const auto source = number(entry, "TypeSource"); source && std::fabs(*source) <= 1000)
            l.typeSource = int32_t(*source);
        l.confidence = std::clamp(number(entry, "Confidence").value_or(0), 0.0, 1.0);
        // Its users check the text; one longer than a UUID's is none.
        if (auto identifier = entry->valueForKeyAs<PVString>("Identifier");
            identifier && identifier->str().size() <= 36)
            l.location.identifier = identifier->str();
        out.push_back(l);
    }
    return out;
}

QJRoutineMonitor::QJRoutineMonitor()
    : QJIntersiloService(&QJRoutineMonitorProtocol::protocolDescriptor(),
                         &QJRoutineMonitorClientProtocol::protocolDescriptor()) {}

QJRoutineMonitor::~QJRoutineMonitor() = default;

QJSiloRef QJRoutineMonitor::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJRoutineMonitorSilo");
    return silo;
}

void QJRoutineMonitor::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJRoutineMonitor::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJRoutineMonitor>("QJRoutineMonitor"); });
}

void QJRoutineMonitor::setLocationsForTesting(
    std::optional<std::vector<QJRoutineFixtureLocation>> locations) {
    std::lock_guard<std::mutex> lock(testLocations().mutex);
    testLocations().locations = std::move(locations);
}

std::string QJRoutineMonitor::fixturePath() {
    return PVRoot::path("/var/mobile/Library/Routine/LocationsOfInterest.plist");
}

// Triggers and visits: taken, never fired by the stand-in.
void QJRoutineMonitor::startMonitoringScenarioTriggerOfTypeForClient(
    int32_t, std::string, std::shared_ptr<QJRoutineMonitorClientProtocol>) {}
void QJRoutineMonitor::stopMonitoringScenarioTriggerOfTypeForClient(
    int32_t, std::string, std::shared_ptr<QJRoutineMonitorClientProtocol>) {}
void QJRoutineMonitor::startMonitoringVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol>) {}
void QJRoutineMonitor::stopMonitoringVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol>) {}
void QJRoutineMonitor::startLeechingVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol>) {}
void QJRoutineMonitor::stopLeechingVisitsForClient(std::shared_ptr<QJRoutineMonitorClientProtocol>) {}
void QJRoutineMonitor::startLeechingLowConfidenceVisitsForClient(
    std::shared_ptr<QJRoutineMonitorClientProtocol>) {}
void QJRoutineMonitor::stopLeechingLowConfidenceVisitsForClient(
    std::shared_ptr<QJRoutineMonitorClientProtocol>) {}

void QJRoutineMonitor::fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
    double distance, QJRoutineLocation location,
    QJReply<void(QJRoutineLocationsOfInterest, std::string)> reply) {
    bool unreadable = false;
    std::optional<std::vector<QJRoutineFixtureLocation>> fixture = currentLocations(unreadable);
    // No file: no location of interest is known yet, which is no error.
    if (!fixture && !unreadable)
        fixture.emplace();
    if (!fixture) {
        reply({}, "the routine fixture is unreadable");
        return;
    }
    QJRoutineLocationsOfInterest near;
    for (const QJRoutineFixtureLocation& l : *fixture)
        if (std::isfinite(distance) &&
            distanceMeters(location.latitude, location.longitude, l.location.latitude,
                           l.location.longitude) <= distance + l.uncertainty)
            near.push_back(l.location);
    PVLOG_DEFAULT(routineLog(), "locations of interest within %{public}.0f m: %{public}zu", distance,
                  near.size());
    reply(near, std::string());
}

std::optional<std::vector<QJRoutineFixtureLocation>> QJRoutineMonitor::currentLocations(bool& unreadable) {
    unreadable = false;
    {
        std::lock_guard<std::mutex> lock(testLocations().mutex);
        if (testLocations().locations)
            return testLocations().locations;
    }
    const auto bytes = readFixture(fixturePath());
    if (!bytes)
        return std::nullopt;
    auto parsed = QJRoutineParseFixture(bytes->data(), bytes->size());
    unreadable = !parsed;
    return parsed;
}

void QJRoutineMonitor::fetchLocationsOfInterestOfTypeWithReply(
    int32_t type, QJReply<void(QJRoutineLearnedLocationsOfInterest)> reply) {
    bool unreadable = false;
    const auto fixture = currentLocations(unreadable);
    if (!fixture) {
        PVLOG_DEFAULT(routineLog(), "locations of interest of type %{public}d: no routine manager", type);
        reply(std::nullopt);
        return;
    }
    std::vector<QJRoutineLearnedLocationOfInterest> out;
    for (const QJRoutineFixtureLocation& l : *fixture) {
        if (l.location.type != type)
            continue;
        QJRoutineLearnedLocationOfInterest learned;
        learned.latitude = l.location.latitude;
        learned.longitude = l.location.longitude;
        learned.uncertainty = l.uncertainty;
        learned.type = l.location.type;
        learned.typeSource = l.typeSource;
        learned.confidence = l.confidence;
        out.push_back(learned);
    }
    PVLOG_DEFAULT(routineLog(), "locations of interest of type %{public}d: %{public}zu", type, out.size());
    reply(std::move(out));
}
