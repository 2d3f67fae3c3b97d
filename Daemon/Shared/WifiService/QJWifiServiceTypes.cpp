/*
 * Turns the Wi-Fi service's values into log text and JSON, builds scan parameters from a
 * dictionary, and works out how long a scan takes. Scan parameters pass from fromDictionary
 * through the constructor into setChannels, which keeps the channel list ended by -1;
 * getNumberOfDwells and validationError count on that ending. Unusable input goes through refuse,
 * which logs and then throws std::logic_error, whereas validationError returns its reason as text.
 * The name tables follow the order of the enums in the header.
 */
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/WifiService/QJWifiServiceLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Logging/QJJsonLogging.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace {

// Seventeen significant digits let a finite double be read back exactly: 0.1 becomes
// 0.10000000000000001. Non-finite values are named before snprintf, which would spell them nan and
// inf.
std::string number(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string escaped(const std::string& text) {
    std::ostringstream out;
    write_escaped_str(out, text.c_str());
    return out.str();
}

// Logs before throwing, so the record exists even when a caller swallows the exception. Being
// noreturn, it lets readInt use its value after the check without an else branch.
[[noreturn]] void refuse(const char* category, const char* message, const char* key = nullptr,
                         const std::string& value = {}) {
    QJWifiServiceLogRefusal(category, message, key, value);
    throw std::logic_error(message);
}

int32_t readInt(const PVDictionaryRef& dictionary, const char* key) {
    PVTypeRef value = dictionary ? dictionary->valueForKey(key) : nullptr;
    if (!value)
        refuse("QJWifiService_Type", "Expected key in the dictionary", "key", key);
    // Booleans are tried before numbers, so SCAN_LOW_PRIORITY may arrive as true and reads as 1.
    if (auto boolean = PVCast<PVBoolean>(value))
        return boolean->value() ? 1 : 0;
    int32_t out = 0;
    auto n = PVCast<PVNumber>(value);
    if (!n || !n->getSInt32(out))
        refuse("QJWifiService_Type", "Expected to be able to get an int value from the PVNumber", "key", key);
    return out;
}

} // namespace

void QJWifiServiceLogRefusal(const char* category, const char* message, const char* extraKey,
                             const std::string& extraValue) {
    if (extraKey) {
        QJ_COMMON_LOG(QJWifiServiceLog::general(), kPVLogTypeError, 0,
                      "{\"_lvl\":\"ERROR\", \"_cat\":\"%{public}s\", \"_msg\":\"%{public}s\", "
                      "\"%{public}s\":\"%{public}s\"}",
                      category, message, extraKey, extraValue.c_str());
    } else {
        QJ_COMMON_LOG(QJWifiServiceLog::general(), kPVLogTypeError, 0,
                      "{\"_lvl\":\"ERROR\", \"_cat\":\"%{public}s\", \"_msg\":\"%{public}s\"}", category,
                      message);
    }
}

const QJWifiService_Type::AccessPoint QJWifiService_Type::AccessPoint::Uninitialized{};
const QJWifiService_Type::HostedNetwork QJWifiService_Type::HostedNetwork::Default{};
const QJWifiService_Type::AssociationState QJWifiService_Type::kNotAssociated{};

const char* QJWifiService_Type::notificationToString(int notification) {
    static const char* const kNames[] = {"Available", "Power",         "ScanReady",         "Scan",
                                         "ScanError", "ScanErrorBusy", "LinkStatus",        "Roam",
                                         "BgEntry",   "BgExit",        "TrackingAvailable", "WoW",
                                         "ScanCache", "PeerRanging"};
    // Both ends are checked because the argument is a plain int: 13 gives PeerRanging, 14 and -1
    // give a dash. A new notification needs a name at its enum position and a higher bound.
    if (notification < 0 || notification > 13)
        return "-";
    return kNames[notification];
}

const char* QJWifiService_Type::scanTypeToString(ScanType type) {
    static const char* const kNames[] = {"Harvest2GhzSet1",
                                         "Harvest2GhzSet2",
                                         "Harvest5GhzSet1",
                                         "Harvest5GhzSet2",
                                         "Harvest5GhzSet3",
                                         "Cached",
                                         "LowPriority",
                                         "Channel",
                                         "Fast",
                                         "Stage1",
                                         "Stage2",
                                         "Normal",
                                         "CustomScanParameters"};
    // The enum is signed, so kScanTypeNone (-1) becomes 255 here and one upper bound rejects
    // negatives too.
    auto index = static_cast<uint8_t>(type);
    return index <= 12 ? kNames[index] : "-";
}

std::string QJWifiService_Type::AccessPoint::toJson() const {
    std::string out = "{\"mac\":" + escaped(fMac.toShortString()) + ",\"ssid\":" + escaped(fSsid) +
                      ",\"rssi\":" + std::to_string(fRssi) + ",\"mode\":" + std::to_string(fMode) +
                      ",\"channel\":" + std::to_string(fChannel) + ",\"age\":" + number(fAge) +
                      ",\"timestamp\":" + number(fTimestamp);
    // Written only when true; a reader must take a missing member as false.
    if (fIsVeltrixPersonalHotspot)
        out += ",\"isVeltrixPersonalHotspot\":true";
    return out + "}";
}

QJWifiService_Type::HostedNetwork QJWifiService_Type::AccessPoint::toHostedNetwork() const {
    PV_ASSERT(!fSsid.empty());
    PV_ASSERT(fChannel != UNINITIALIZED_CHANNEL);
    // The channel assertion matters for this cast: -1 would turn into 4294967295, the channel of
    // HostedNetwork::Default.
    return HostedNetwork{fSsid, fMode, static_cast<uint32_t>(fChannel), fAge};
}

std::string QJWifiService_Type::linkStatusToString(const AssociationState& state) {
    if (!isAssociated(state))
        return "{\"isAssociated\":false}";
    return "{\"isAssociated\":true,\"accessPoint\":" + state->toJson() + "}";
}

QJWifiService_Type::ScanParameters::ScanParameters(int32_t numScans, int32_t wifiScanType, int32_t phyMode,
                                                   std::vector<int32_t> channels, int64_t dwellTimeMs,
                                                   int64_t maxAgeS, Priority lowPriority, ScanType scanType)
    : fNumScans(numScans), fWifiScanType(wifiScanType), fPhyMode(phyMode), fDwellTime(dwellTimeMs),
      fMaxAge(maxAgeS), fLowPriority(lowPriority), fScanType(scanType) {
    setChannels(std::move(channels));
}

// {1, 6, 11} is stored as {1, 6, 11, -1}, while a list already ending in -1 is kept as it is.
// Emptiness is refused first because back() needs an element, and the old list survives a refusal.
// A lone -1 gets through here and is left to validationError.
void QJWifiService_Type::ScanParameters::setChannels(std::vector<int32_t> channels) {
    if (channels.empty())
        refuse("QJWifiService_Type::ScanParameters", "Can't have a scan of no channels");
    if (channels.back() != -1)
        channels.push_back(-1);
    fChannels = std::move(channels);
}

// Reads the keys one after another and throws at the first that is missing or unusable. A
// SCAN_CHANNELS value that isn't an array leaves the list empty, which the constructor then
// refuses through setChannels; an element that isn't a dictionary is refused by readInt as lacking
// CHANNEL.
QJWifiService_Type::ScanParameters
QJWifiService_Type::ScanParameters::fromDictionary(ScanType scanType, const PVDictionaryRef& d) {
    int32_t numScans = readInt(d, "SCAN_NUM_SCANS");
    int32_t wifiScanType = readInt(d, "SCAN_TYPE");
    int32_t phyMode = readInt(d, "SCAN_PHY_MODE");
    int32_t dwell = readInt(d, "SCAN_DWELL_TIME");
    int32_t maxAge = readInt(d, "SCAN_MAXAGE");
    int32_t lowPriority = readInt(d, "SCAN_LOW_PRIORITY");
    PVTypeRef channelsValue = d ? d->valueForKey("SCAN_CHANNELS") : nullptr;
    if (!channelsValue)
        refuse("QJWifiService_Type", "Expected key in the dictionary", "key", "SCAN_CHANNELS");
    std::vector<int32_t> channels;
    if (auto array = PVCast<PVArray>(channelsValue)) {
        for (const auto& element : *array)
            channels.push_back(readInt(PVCast<PVDictionary>(element), "CHANNEL"));
    }
    // Only the lowest bit decides the priority: 3 means low, 2 does not.
    return ScanParameters(numScans, wifiScanType, phyMode, std::move(channels), dwell, maxAge,
                          (lowPriority & 1) != 0, scanType);
}

// Counts one dwell per listed channel and scan, or two when associated, except that entries equal
// to the access point's channel count once. {1, 6, 11, -1} with one scan gives 3; associated on
// channel 6 it gives 2 * 3 - 1 = 5. The loop may run over the -1 because the associated channel is
// at least 1.
uint64_t QJWifiService_Type::ScanParameters::getNumberOfDwells(const AssociationState& state) const {
    int32_t n = fChannels.empty() ? 0 : static_cast<int32_t>(fChannels.size()) - 1;
    if (state && state->fChannel >= 1) {
        int32_t m = 0;
        for (int32_t c : fChannels)
            m += c == state->fChannel ? 1 : 0;
        n = 2 * n - m;
    }
    return static_cast<uint64_t>(static_cast<uint32_t>(n * fNumScans));
}

double QJWifiService_Type::ScanParameters::getExpectedScanDuration(const AssociationState& state) const {
    return static_cast<double>(fDwellTime) / 1000.0 * static_cast<double>(getNumberOfDwells(state));
}

// Gives the idle time in seconds that brings scanning down to the wanted share of time. Five
// dwells of 100 ms make t = 500; at a duty cycle of 0.25 the delay is (500 - 125) / 0.25 = 1500
// ms, so 1.5 is returned, and 500 of 2000 ms is the quarter asked for. A duty cycle of 1 gives 0.
double QJWifiService_Type::ScanParameters::computeExpectedScanDelay(float dutyCycle, int64_t dwellTimeMs,
                                                                    uint64_t numberOfDwells) {
    if (std::isnan(dutyCycle))
        refuse("QJWifiServiceScanParameters", "Duty cycle is NaN");
    if (!(dutyCycle > 0.0f && dutyCycle <= 1.0f))
        refuse("QJWifiServiceScanParameters", "Duty cycle percentage should be between 0 and 1", "dutyCycle",
               number(dutyCycle));
    float t = static_cast<float>(numberOfDwells * static_cast<uint64_t>(dwellTimeMs));
    float delay = (t - t * dutyCycle) / dutyCycle;
    return static_cast<double>(delay) / 1000.0;
}

double QJWifiService_Type::ScanParameters::getExpectedScanDelay(float dutyCycle,
                                                                const AssociationState& state) const {
    return computeExpectedScanDelay(dutyCycle, fDwellTime, getNumberOfDwells(state));
}

std::string QJWifiService_Type::ScanParameters::validationError() const {
    // Must come first: the loop below leaves out the last entry on the strength of it being -1. It
    // also catches a default-constructed record and a lone -1.
    if (fChannels.size() < 2 || fChannels.back() != -1)
        return "no channels";
    for (size_t i = 0; i + 1 < fChannels.size(); ++i) {
        if (fChannels[i] < 1 || fChannels[i] > 256)
            return "channel out of range";
    }
    if (fChannels.size() > 257)
        return "too many channels";
    if (fNumScans < 1 || fNumScans > 16)
        return "number of scans out of range";
    if (fWifiScanType != 1 && fWifiScanType != 2)
        return "scan kind neither active nor passive";
    if (fDwellTime < 1 || fDwellTime > 10000)
        return "dwell time out of range";
    if (fMaxAge < 0 || fMaxAge > 86400)
        return "maximum age out of range";
    // The unsigned cast makes kScanTypeNone 255, so it is refused as well.
    if (static_cast<uint8_t>(fScanType) > 12)
        return "unknown scan type";
    return {};
}

void QJWifiService_Type::ScanStats::incrementScan(ScanType type) {
    QJ_LEGACY_DEBUG("WIFI: stats: increment scan, type, %d, %s", static_cast<int>(type),
                    scanTypeToString(type));
    auto index = static_cast<uint8_t>(type);
    // numOfScan has 13 slots, so this bound guards the write; a type beyond it is logged and not
    // counted.
    if (index > 12) {
        QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeError, 0,
                      "WIFI: stats: unknown scan type, %{public}d, %{public}s", static_cast<int>(type),
                      scanTypeToString(type));
    } else {
        ++numOfScan[index];
    }
    QJ_LEGACY_DEBUG("WIFI: stats: scansStat, %s", toString().c_str());
}

// Slots 9, 10, 8 and 5 are Stage1, Stage2, Fast and Cached; the other slots are counted but not
// printed, so the printed figures need not add up to the number of scans.
std::string QJWifiService_Type::ScanStats::toString() const {
    return "scanStats, numOfScan, S1, " + std::to_string(numOfScan[9]) + ", S2, " +
           std::to_string(numOfScan[10]) + ", Fast, " + std::to_string(numOfScan[8]) + ", Cached, " +
           std::to_string(numOfScan[5]) + ", numOfScanErrors, " + std::to_string(numOfScanErrors) +
           ", numOfScanBusies, " + std::to_string(numOfScanBusies) + ", numOfReceivedScans, " +
           std::to_string(numOfReceivedScans);
}

std::unique_ptr<QJWifiService_Type::Client>
QJWifiService_Type::Client::create(Callback callback, void* context,
                                   const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_unique<Client>("QJWifiService", nullptr, callback, context, universe);
}

std::unique_ptr<QJWifiService_Type::Client>
QJWifiService_Type::Client::create(const char* delegateEntityName, Callback callback, void* context,
                                   const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_unique<Client>("QJWifiService", delegateEntityName, callback, context, universe);
}

void QJWifiService_Type::Client::registerWithInfo(Notification n, const RegInfo& info) {
    registerForNotification(n, QJNotifierData::copyOf(info));
}
