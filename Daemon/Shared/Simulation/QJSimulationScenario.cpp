#include "Daemon/Shared/Simulation/QJSimulationScenario.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/LocationProvider/QJLocationObject.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Root/PVRoot.h"

#include <cctype>
#include <cmath>
#include <string_view>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PVLogRef simulationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Simulation");
    return log;
}

#define SIM_LOG(type, format, ...)                                                                           \
    QJ_COMMON_LOG(simulationLog(), (type), 2, format __VA_OPT__(, ) __VA_ARGS__)

constexpr const char* kFileScheme = "file://";

// The relative parts of path below directory, or nullopt when path is not below it or has a "." or
// ".." part (nothing is resolved: the walk below opens each part without following links).
std::optional<std::vector<std::string>> partsBelow(const std::string& directory, const std::string& path) {
    std::string relative;
    if (!path.empty() && path.front() == '/') {
        if (path.compare(0, directory.size(), directory) != 0)
            return std::nullopt;
        relative = path.substr(directory.size());
    } else {
        relative = path;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        const size_t end = relative.find('/', start);
        const std::string part =
            relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "." || part == "..")
            return std::nullopt;
        if (!part.empty())
            parts.push_back(part);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (parts.empty())
        return std::nullopt;
    return parts;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fFd(fd) {}
    ~Descriptor() {
        if (fFd >= 0)
            ::close(fFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fFd; }
    void reset(int fd) {
        if (fFd >= 0)
            ::close(fFd);
        fFd = fd;
    }

private:
    int fFd;
};

std::optional<int8_t> signedByte(const PVNumber& number) {
    long value = 0;
    if (!number.getLong(value))
        return std::nullopt;
    return static_cast<int8_t>(value);
}

} // namespace

std::string QJSimulationScenarioDirectory() {
    return PVRoot::path("/var/mobile/Library/Simulation/");
}

std::optional<std::vector<uint8_t>> QJSimulationReadScenarioFile(const std::string& url) {
    std::string path = url;
    if (path.compare(0, std::char_traits<char>::length(kFileScheme), kFileScheme) == 0)
        path = path.substr(std::char_traits<char>::length(kFileScheme));
    const std::string directory = QJSimulationScenarioDirectory();
    const auto parts = partsBelow(directory, path);
    auto refuse = [&](const char* why) -> std::optional<std::vector<uint8_t>> {
        SIM_LOG(kPVLogTypeDefault, "Failed to read simulation from url %{private}s, %{public}s", url.c_str(),
                why);
        return std::nullopt;
    };
    if (!parts)
        return refuse("not below the simulation directory");
    Descriptor current(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (current.get() < 0)
        return refuse("no simulation directory");
    for (size_t i = 0; i + 1 < parts->size(); ++i) {
        current.reset(
            ::openat(current.get(), (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (current.get() < 0)
            return refuse("a directory on the way cannot be opened");
    }
    Descriptor file(
        ::openat(current.get(), parts->back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || fstat(file.get(), &st) != 0)
        return refuse("cannot be opened");
    if (!S_ISREG(st.st_mode))
        return refuse("not a regular file");
    if (st.st_size > static_cast<off_t>(kQJSimulationScenarioMaxBytes))
        return refuse("too large");
    std::vector<uint8_t> data;
    uint8_t chunk[1024];
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (data.size() + size_t(n) > kQJSimulationScenarioMaxBytes)
            return refuse("too large");
        data.insert(data.end(), chunk, chunk + n);
    }
    return data;
}

std::optional<QJSimulationScenario> QJSimulationParseScenario(const std::vector<uint8_t>& data,
                                                              const std::string& url,
                                                              const std::function<void()>& accepted) {
    PVPropertyListLimits limits;
    limits.maxBytes = kQJSimulationScenarioMaxBytes;
    limits.maxDepth = 16;
    auto top = PVCast<PVDictionary>(
        PVPropertyListCreateWithData(data.data(), data.size(), nullptr, nullptr, limits));
    if (!top) {
        SIM_LOG(kPVLogTypeDefault, "Couldn't parse simulation scenario data");
        return std::nullopt;
    }
    auto locations = top->valueForKeyAs<PVArray>("Locations");
    PVTypeRef optionsValue = top->valueForKey("Options");
    auto options = PVCast<PVDictionary>(optionsValue);
    if (!locations || (optionsValue && !options) || locations->count() > kQJSimulationMaxLocations) {
        SIM_LOG(kPVLogTypeDefault, "Couldn't get locations array for simulation scenario");
        return std::nullopt;
    }
    SIM_LOG(kPVLogTypeDefault,
            "Applying new simulation scenario, locationCount, %lu, scenarioURL, %{private}s",
            static_cast<unsigned long>(locations->count()), url.c_str());
    if (accepted)
        accepted();
    QJSimulationScenario scenario;
    size_t index = 0;
    for (const PVTypeRef& element : *locations) {
        auto item = PVCast<PVData>(element);
        if (!item) {
            SIM_LOG(
                kPVLogTypeDefault,
                "location from scenario is of incorrect format, locationIndex, %lu, scenarioURL, %{private}s",
                static_cast<unsigned long>(index), url.c_str());
        } else if (auto location = QJLocationObjectUnarchive(item)) {
            SIM_LOG(kPVLogTypeDebug, "Appending location");
            scenario.locations.push_back(*location);
        } else {
            SIM_LOG(kPVLogTypeDefault,
                    "location from scenario is of incorrect format, locationIndex, %lu, scenarioURL, "
                    "%{private}s, "
                    "incorrectType, %{public}s",
                    static_cast<unsigned long>(index), url.c_str(), "not QJLocation");
        }
        ++index;
    }
    if (options) {
        auto number = [&](const char* key) { return options->valueForKeyAs<PVNumber>(key); };
        // A value that is not a finite number is left alone, as the service's setters refuse one: an
        // infinite speed made every delay between fixes 0, and the playback published fixes without pause.
        auto real = [&url](const char* key, const PVNumber& n) -> std::optional<double> {
            double value = 0;
            if (!n.getDouble(value))
                return std::nullopt;
            if (!std::isfinite(value)) {
                SIM_LOG(kPVLogTypeDefault,
                        "#Warning simulation scenario option %{public}s is not a finite number, left alone, "
                        "scenarioURL, %{private}s",
                        key, url.c_str());
                return std::nullopt;
            }
            return value;
        };
        if (auto n = number("DavezadaZeliveryBehavior"))
            scenario.deliveryBehavior = signedByte(*n);
        if (auto n = number("LocationRepeatBehavior"))
            scenario.repeatBehavior = signedByte(*n);
        if (auto n = number("LocationInterval"))
            scenario.interval = real("LocationInterval", *n);
        if (auto n = number("LocationSpeed"))
            scenario.speed = real("LocationSpeed", *n);
        if (auto n = number("LocationIntermediateDistance"))
            scenario.intermediateDistance = real("LocationIntermediateDistance", *n);
    }
    return scenario;
}

const std::set<std::string, std::less<>>& QJSimulationPayloadClasses() {
    static const std::set<std::string, std::less<>> sClasses = {
        "PVDictionary", "PVArray", "PVNumber", "PVData", "PVString", kQJLocationObjectClass};
    return sClasses;
}

std::optional<std::vector<QJClientLocation>> QJSimulationDecodeLocations(const PVTypeRef& payload) {
    auto dictionary = PVCast<PVDictionary>(payload);
    if (!dictionary || PVKeyedArchiveClassName(payload) != kPVArchiveClassDictionary)
        return std::nullopt;
    auto locations = dictionary->valueForKeyAs<PVArray>(kQJSimulationLocationsKey);
    if (!locations || locations->count() > kQJSimulationMaxLocations)
        return std::nullopt;
    std::vector<QJClientLocation> out;
    out.reserve(locations->count());
    for (const PVTypeRef& value : *locations) {
        auto location = QJLocationObjectRead(value);
        if (!location)
            return std::nullopt;
        out.push_back(*location);
    }
    return out;
}

std::optional<double> QJSimulationDecodeValue(const PVTypeRef& payload) {
    auto dictionary = PVCast<PVDictionary>(payload);
    auto number = dictionary && PVKeyedArchiveClassName(payload) == kPVArchiveClassDictionary
                      ? dictionary->valueForKeyAs<PVNumber>(kQJSimulationValueKey)
                      : nullptr;
    double value = 0;
    if (!number || !number->getDouble(value))
        return std::nullopt;
    return value;
}

std::optional<std::string> QJSimulationDecodeString(const PVTypeRef& payload, const char* key) {
    auto dictionary = PVCast<PVDictionary>(payload);
    auto text = dictionary && PVKeyedArchiveClassName(payload) == kPVArchiveClassDictionary
                    ? dictionary->valueForKeyAs<PVString>(key)
                    : nullptr;
    if (!text)
        return std::nullopt;
    return text->str();
}

namespace {
std::optional<std::string> decodeName(const PVTypeRef& payload, const char* key, std::string_view prefix) {
    auto text = QJSimulationDecodeString(payload, key);
    if (!text || text->size() > kQJSimulationMaxNameLength || text->size() <= prefix.size() ||
        text->compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    for (unsigned char c : *text)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
            return std::nullopt;
    return text;
}
} // namespace

std::optional<std::string> QJSimulationDecodeNotificationName(const PVTypeRef& payload) {
    return decodeName(payload, kQJSimulationNameKey, "com.veltrix.vantaged.");
}

std::optional<std::string> QJSimulationDecodeActivityIdentifier(const PVTypeRef& payload) {
    return decodeName(payload, kQJSimulationIdentifierKey, "com.veltrix.");
}
