/*
 * Turns a network preferences property list into a snapshot of the current set's services, in
 * their configured order. copyCurrentServices takes its bytes from the installed override, else
 * from the file under the root, else from the shipped resource, and hands them to parse. Nothing
 * parsed is cached, so a newly installed list takes effect at the next call. The mutex guards only
 * the override.
 */
#include "Platform/Net/PVNetworkConfiguration.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Root/PVRoot.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex gMutex;
// Empty optional: read the files. An installed but empty vector still counts as an override and
// yields a default snapshot.
std::optional<std::vector<uint8_t>> gInstalled;

std::optional<std::vector<uint8_t>> readFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::vector<uint8_t> bytes(PVNetworkConfiguration::kMaximumBytes + 1);
    ssize_t n = PVReadFully(fd, bytes.data(), bytes.size());
    close(fd);
    // An empty vector, unlike nullopt, stops the fallback: a file that opens but cannot be read or
    // is too large is not replaced by the shipped resource.
    if (n < 0 || size_t(n) > PVNetworkConfiguration::kMaximumBytes)
        return std::vector<uint8_t>(); // unreadable: no preferences
    bytes.resize(size_t(n));
    return bytes;
}

std::optional<std::string> stringFor(const PVDictionaryRef& dictionary, std::string_view key) {
    auto value = dictionary ? dictionary->valueForKeyAs<PVString>(key) : nullptr;
    if (!value)
        return std::nullopt;
    return value->str();
}

} // namespace

namespace PVNetworkConfiguration {

Snapshot parse(const void* bytes, size_t length) {
    Snapshot snapshot;
    if (!bytes || length == 0 || length > kMaximumBytes)
        return snapshot;
    PVPropertyListLimits limits;
    limits.maxBytes = kMaximumBytes;
    limits.maxDepth = 32;
    limits.maxElements = 20000;
    auto prefs = PVCast<PVDictionary>(PVPropertyListCreateWithData(bytes, length, nullptr, nullptr, limits));
    if (!prefs)
        return snapshot;
    // The status is raised before each stage, so an early return reports how far parsing got: no
    // usable current set, then no service order, then success.
    snapshot.status = Status::kNoCurrentSet;
    auto currentSet = stringFor(prefs, "CurrentSet");
    auto sets = prefs->valueForKeyAs<PVDictionary>("Sets");
    auto set = currentSet && sets ? sets->valueForKeyAs<PVDictionary>(*currentSet) : nullptr;
    if (!set)
        return snapshot;
    snapshot.status = Status::kNoServices;
    auto order = set->valueForKeyAs<PVArray>("ServiceOrder");
    if (!order)
        return snapshot;
    snapshot.status = Status::kOk;
    auto services = prefs->valueForKeyAs<PVDictionary>("NetworkServices");
    for (const PVTypeRef& entry : *order) {
        Service service;
        auto id = PVCast<PVString>(entry);
        auto record = id && services ? services->valueForKeyAs<PVDictionary>(id->str()) : nullptr;
        if (record) {
            service.present = true;
            service.serviceId = stringFor(record, "ServiceID");
            auto interface = record->valueForKeyAs<PVDictionary>("Interface");
            if (interface) {
                service.hasInterface = true;
                service.interfaceType = stringFor(interface, "Type");
                service.interfaceConfiguration = interface->valueForKeyAs<PVDictionary>("Configuration");
            }
        }
        // Entries without a matching record are kept with present unset, so positions in services
        // match those in ServiceOrder.
        snapshot.services.push_back(std::move(service));
    }
    return snapshot;
}

Snapshot copyCurrentServices(const std::string& clientName) {
    (void)clientName;
    std::optional<std::vector<uint8_t>> bytes;
    {
        // Copying under the lock lets file reading and parsing run without holding up
        // setNetworkConfiguration.
        std::lock_guard<std::mutex> lock(gMutex);
        bytes = gInstalled;
    }
    if (!bytes)
        bytes = readFile(PVRoot::path("/etc/vantaged/NetworkConfiguration.plist"));
    if (!bytes)
        bytes = readFile(PVResources::path("Net/NetworkConfiguration.plist"));
    if (!bytes || bytes->empty())
        return {};
    return parse(bytes->data(), bytes->size());
}

} // namespace PVNetworkConfiguration

void pvsim::setNetworkConfiguration(std::optional<std::vector<uint8_t>> propertyList) {
    std::lock_guard<std::mutex> lock(gMutex);
    gInstalled = std::move(propertyList);
}
