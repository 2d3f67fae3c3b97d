/*
 * Turns the system's network configuration into the list of cellular APNs that may carry SUPL, and
 * one entry of that list into a profile for the baseband. A service has to pass a chain of checks
 * in allowedWcdmaInternetApns, and the first one it fails skips it without ending the scan.
 * preferredSuplApn then picks from the survivors and makeSuplApnProfile fills the profile. The log
 * handle and the table of type names are built once, on first use, and kept between calls.
 */
#include "Daemon/Positioning/GPS/Utilities/QJGpsApnUtilities.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVFileIO.h"
#include "Platform/Net/PVNetworkConfiguration.h"
#include "Platform/Root/PVResources.h"

#include <array>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace {

PVLogRef gnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}
#define APN_FAULT(format, ...) QJ_COMMON_LOG(gnssLog(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define APN_LOG(format, ...) QJ_COMMON_LOG(gnssLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

constexpr int kPdnTypeCount = 23;
// The low 23 bits, 0x7fffff. inspectPdnTypeMask reports whatever lies above them as unknown.
constexpr uint32_t kPdnTypeBits = (1u << kPdnTypeCount) - 1;

// The names ship as data (GNSS/DataContextTypes.plist); a missing table leaves them empty.
const std::array<std::string, kPdnTypeCount>& pdnTypeNames() {
    static std::array<std::string, kPdnTypeCount> names;
    static std::once_flag once;
    // Threads that arrive during the first call wait until the table is filled. The array is not
    // written after that, which keeps the pointers handed out by pdnTypeName valid.
    std::call_once(once, [] {
        int fd =
            open(PVResources::path("GNSS/DataContextTypes.plist").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        std::string bytes(16 * 1024, '\0');
        ssize_t n = PVReadFully(fd, bytes.data(), bytes.size());
        close(fd);
        // A read that fills the whole 16384-byte buffer may have been cut short, so the table is
        // dropped. The largest one accepted has 16383 bytes.
        if (n <= 0 || size_t(n) >= bytes.size())
            return;
        auto table = PVCast<PVArray>(PVPropertyListCreateWithData(bytes.data(), size_t(n)));
        // The index is the bit number, so an entry that is not a string leaves its own name empty
        // and does not shift the others.
        for (size_t i = 0; table && i < names.size(); ++i)
            if (auto name = PVCast<PVString>(table->valueAt(i)))
                names[i] = name->str();
    });
    return names;
}

// Writes the most significant bit first: 3 gives thirty zeros followed by 11.
std::string binary32(uint32_t value) {
    std::string out(32, '0');
    for (int i = 0; i < 32; ++i)
        if (value & (1u << (31 - i)))
            out[size_t(i)] = '1';
    return out;
}

// A missing key reads as 0, just like a stored 0. For AllowNetworkAccess this means that a service
// without the key is refused.
uint32_t readConfigValue(const QJNameValuePair& nvp, const char* key) {
    uint32_t value = 0;
    if (!nvp.get(key, value)) {
        APN_LOG("#Warning SUPL: %s not found in nvp", key);
        return 0;
    }
    APN_LOG("SUPL: %s,%u", key, value);
    return value;
}

uint32_t readSetupValue(const QJNameValuePair& setup, const char* key) {
    uint32_t value = 0;
    if (!setup.get(key, value)) {
        APN_LOG("#Warning SUPL: %s not found in setupDict", key);
        return 0;
    }
    APN_LOG("SUPL: %{public}s,%u[0x%x],(%{public}s)", key, value, value, binary32(value).c_str());
    return value;
}

// A missing key gives an empty string and a warning; it does not skip the service by itself.
std::string readSetupString(const QJNameValuePair& setup, const char* key) {
    std::string value;
    if (!setup.get(key, value))
        APN_LOG("#Warning SUPL: %s not found in setupDict", key);
    return value;
}

} // namespace

namespace QJGpsUtilities {

// Out of range gives null, while a bit in range whose name was not loaded gives an empty string.
const char* pdnTypeName(int bit) {
    if (bit < 0 || bit >= kPdnTypeCount)
        return nullptr;
    return pdnTypeNames()[size_t(bit)].c_str();
}

std::vector<ApnInfo> getAllowedWcdmaInternetApns() {
    return allowedWcdmaInternetApns(PVNetworkConfiguration::copyCurrentServices("QJGpsUtilities"));
}

std::vector<ApnInfo> allowedWcdmaInternetApns(const PVNetworkConfiguration::Snapshot& snapshot) {
    using PVNetworkConfiguration::Status;
    std::vector<ApnInfo> allowed;
    switch (snapshot.status) {
    case Status::kPreferencesUnavailable:
        APN_FAULT("SUPL: network preferences unavailable");
        return allowed;
    case Status::kNoCurrentSet:
        APN_FAULT("SUPL: cannot copy prefs");
        return allowed;
    case Status::kNoServices:
        APN_FAULT("SUPL: cannot copy services");
        return allowed;
    case Status::kOk:
        break;
    }
    APN_LOG("SUPL: numServices, %ld", long(snapshot.services.size()));
    for (size_t i = 0; i < snapshot.services.size(); ++i) {
        const PVNetworkConfiguration::Service& service = snapshot.services[i];
        APN_LOG("SUPL: service:%ld", long(i));
        if (!service.present) {
            APN_LOG("#Warning SUPL: null service");
            continue;
        }
        if (!service.hasInterface) {
            APN_LOG("#Warning SUPL: null interface");
            continue;
        }
        if (!service.interfaceType) {
            APN_LOG("#Warning SUPL: null interface type");
            continue;
        }
        // Services of other kinds are normal in the list, so they are passed over without a
        // warning.
        if (*service.interfaceType != PVNetworkConfiguration::kInterfaceTypeCellularData)
            continue;
        if (!service.interfaceConfiguration) {
            APN_LOG("#Warning SUPL: null interface config");
            continue;
        }
        if (!service.serviceId) {
            APN_LOG("SUPL: nullptr serviceId");
            continue;
        }
        APN_LOG("SUPL: serviceId,%s", service.serviceId->c_str());
        QJNameValuePair nvp(service.interfaceConfiguration);
        std::vector<std::string> keys;
        nvp.getKeys(keys);
        for (const std::string& key : keys)
            APN_LOG("SUPL: <key>%s</key>", key.c_str());
        if (keys.empty()) {
            APN_LOG("SUPL: no keys in interfaceConfigDict!");
            continue;
        }
        readConfigValue(nvp, "Version");
        readConfigValue(nvp, "Available");
        if (readConfigValue(nvp, "AllowNetworkAccess") == 0) {
            APN_LOG("SUPL: networkAccess false");
            continue;
        }
        QJNameValuePair setup;
        if (!nvp.get("Setup", setup)) {
            APN_LOG("no setup dict!");
            continue;
        }
        // Both masks are read and logged before either is tested, so a service refused below still
        // leaves its details in the log.
        const uint32_t typeMask = readSetupValue(setup, "type-mask");
        inspectPdnTypeMask(typeMask);
        const uint32_t techTypeMask = readSetupValue(setup, "tech-type-mask");
        for (const char* key : {"DefaultProtocolMask", "AllowedProtocolMaskInRoaming", "SupportSwitchOver",
                                "AllowedProtocolMask"})
            readSetupValue(setup, key);
        const std::string username = readSetupString(setup, "username");
        APN_LOG("SUPL: %s,%{private}s", "username", username.c_str());
        readSetupString(setup, "password"); // checked for presence only: never logged
        const std::string apn = readSetupString(setup, "apn");
        APN_LOG("SUPL: %s,%s", "apn", apn.c_str());
        if (!(typeMask & 1u)) {
            APN_LOG("SUPL: no internet access");
            continue;
        }
        // A mask of 0 says nothing about the technology and is let through. A mask of 2 names
        // something other than UMTS and is refused, while 3 passes because bit 0 is set.
        if (techTypeMask == 0) {
            APN_LOG("SUPL: kTechCBUnknown");
        } else if (!(techTypeMask & 1u)) {
            APN_LOG("SUPL: not kTechCBUMTS");
            continue;
        }
        // Entries keep the order of the configuration, and preferredSuplApn's choice of the first
        // match depends on it.
        allowed.push_back({apn, typeMask, techTypeMask});
    }
    return allowed;
}

void makeSuplApnProfile(QJQmiClientManager_Type::SuplApnProfiles& out, const ApnInfo& entry) {
    out.apn = 0;
    out.apnName = entry.apn;
    const uint32_t low = entry.typeMask & 3u;
    // Just the two low bits count: 1 gives 0, 2 gives 1 and 3 gives 2. Higher bits change nothing,
    // so 5 gives 0 as well.
    out.pdnType = low == 3u ? 2 : low == 2u ? 1 : 0;
}

// The result points into the caller's vector, so it is valid only as long as that vector lives and
// is not changed.
const ApnInfo* preferredSuplApn(const std::vector<ApnInfo>& apns, bool* isFallback) {
    if (isFallback)
        *isFallback = false;
    // Every allowed entry carries Internet; of them a UMTS one beats one whose technology is unknown.
    for (const ApnInfo& entry : apns)
        if (entry.techTypeMask & 1u)
            return &entry;
    if (apns.empty())
        return nullptr;
    if (isFallback)
        *isFallback = true;
    return &apns.front();
}

void inspectPdnTypeMask(uint32_t mask) {
    APN_LOG("SUPL: pdnTypeMask, %d [0x%x]", int(mask), mask);
    for (int bit = 0; bit < kPdnTypeCount; ++bit)
        if (mask & (1u << bit))
            APN_LOG("SUPL: bit %d, %s", bit, pdnTypeName(bit));
    if (mask & ~kPdnTypeBits)
        APN_LOG("SUPL: unknown bits: 0x%{public}x", mask & ~kPdnTypeBits);
}

// Returns a copy, so the result does not depend on the list staying alive.
std::optional<QJCell> findServingCell(const std::vector<QJCell>& cells) {
    for (const QJCell& cell : cells)
        if (cell.isValid() && cell.getCellType() == 0)
            return cell;
    return std::nullopt;
}

} // namespace QJGpsUtilities
