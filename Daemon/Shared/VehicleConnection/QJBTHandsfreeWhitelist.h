#pragma once
// QJBTHandsfreeWhitelist: the list that tells which Bluetooth devices are vehicle hands-free units. It
// holds manufacturer prefixes (OUIs, the first three bytes of an address), per-prefix name filters that
// exclude devices, and name words that admit a device whatever its prefix, with the list's version.
//
// The list comes from a property-list file (the built-in one under Resources/VehicleConnection, or a
// downloaded copy that replaces it when newer): outside input. Loading therefore bounds what it keeps
// (expression length, number of prefixes and words) and compiles every expression once, dropping one that
// does not compile; matching uses RE2, whose matching time and stack do not grow with the name, and device
// names are cut to 248 bytes (the longest a device may advertise) before they are matched.
//
// A plain object of its owner's silo (the vehicle connection notifier's).
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceTypes.h"
#include "Platform/Core/PVDictionary.h"

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

// The notifier's entry of one Bluetooth device: the record as first reported, the mask of services
// connected now, the last hands-free verdict and when the mask last went from empty to not empty (the
// largest double while nothing is connected).
struct QJBTDeviceEntry {
    QJBluetoothService_Type::Device device;
    uint32_t services = 0;
    bool handsfree = false;
    double connectionTime = DBL_MAX;
};

class QJBTHandsfreeWhitelist {
public:
    // What a list may hold; longer expressions and further items are dropped with a log line.
    static constexpr size_t kMaxExpressionBytes = 512;
    static constexpr size_t kMaxOuis = 4096;
    static constexpr size_t kMaxNameWords = 1024;
    static constexpr size_t kMaxFiltersPerOui = 16;
    // Device names are matched on their first 248 bytes.
    static constexpr size_t kMaxDeviceNameBytes = 248;
    // List files larger than this are refused as malformed.
    static constexpr size_t kMaxFileBytes = size_t(1) << 20;

    QJBTHandsfreeWhitelist();
    virtual ~QJBTHandsfreeWhitelist();
    QJBTHandsfreeWhitelist(const QJBTHandsfreeWhitelist& other);
    QJBTHandsfreeWhitelist& operator=(const QJBTHandsfreeWhitelist& other);

    // Loads a list file (not through a link); false, and nothing changes, when it is missing, malformed
    // or not newer than the list held.
    bool load(const std::string& path);
    // Loads a list already read; false, and nothing changes, for null or a version that is not newer.
    bool load(const PVDictionaryRef& list);

    // Whether the entry's device counts as a hands-free unit (its address, name and device type).
    bool isHandsfree(const QJBTDeviceEntry& entry) const;

    int32_t version() const { return fVersion; }
    const std::set<uint32_t>& whitelistedOuis() const { return fWhitelistedOuis; }
    const std::set<std::string>& btNameWords() const { return fBtNameWords; }
    // Per OUI, filter name to expression text, as loaded (only expressions that compiled).
    std::map<uint32_t, std::map<std::string, std::string>> ouiFilters() const;

private:
    struct Expression {
        std::string text;
        std::shared_ptr<const re2::RE2> compiled;
    };
    bool nameWhitelisted(const std::string& upperName) const;
    bool onBlacklist(uint32_t oui, const std::string& name) const;

    std::set<uint32_t> fWhitelistedOuis;
    // Each word with its compiled "\b<word>\b".
    std::set<std::string> fBtNameWords;
    std::vector<std::shared_ptr<const re2::RE2>> fNameExpressions;
    std::map<uint32_t, std::map<std::string, Expression>> fOuiFilters;
    int32_t fVersion = -1;
};
