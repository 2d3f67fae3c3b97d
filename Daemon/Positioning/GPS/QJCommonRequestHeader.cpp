/*
 * Builds the request header by writing a version and three length-prefixed strings through a
 * big-endian writer. The locale string is worked out on each call from the preferences and the
 * process environment, while the other two come from a function-local static filled on first use.
 * QJCommonRequestHeaderInit only forces that first use early; the header comes out the same
 * without it.
 */
#include "Daemon/Positioning/GPS/QJCommonRequestHeader.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/LocationMessages/QJPDataWriter.h"
#include "Platform/Prefs/PVPreferences.h"

#include <cstdlib>

namespace {

constexpr uint16_t kHeaderVersion = 1;
constexpr size_t kMaxStringBytes = 0xffff;
constexpr const char* kBundleIdentifier = "com.veltrix.vantaged";

// The platform has no locale service: the process's locale environment stands for the current locale
// ("de_CH.UTF-8" is "de_CH"); without one it is "en_US".
std::string currentLocaleIdentifier() {
    // The order follows POSIX precedence, where LC_ALL overrides the others. An empty variable
    // counts as unset.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (!value || !*value)
            continue;
        std::string text(value);
        text = text.substr(0, text.find_first_of(".@"));
        // Tested after the cut, so "C.UTF-8" is skipped just as "C" is and the next variable gets
        // its turn.
        if (text.empty() || text == "C" || text == "POSIX")
            continue;
        return text;
    }
    return "en_US";
}

std::optional<std::string> firstPreferredLanguage() {
    auto list =
        PVCast<PVArray>(PVPreferences::copyAppValue("VeltrixLanguages", ".GlobalPreferences", "mobile"));
    if (!list || list->count() == 0)
        return std::nullopt;
    auto first = PVCast<PVString>(list->valueAt(0));
    if (!first)
        return std::nullopt;
    return first->str();
}

struct ProcessFacts {
    std::string bundleIdentifier;
    std::string osVersion;
};

const ProcessFacts& processFacts() {
    // The language runs this initializer once, even when several threads arrive together.
    static const ProcessFacts facts{kBundleIdentifier, QJCommonOsVersionString()};
    return facts;
}

} // namespace

std::string QJCommonPreferredLocaleIdentifier(const std::optional<std::string>& language,
                                              const std::string& locale) {
    if (!language || language->empty())
        return locale;
    // The last underscore is used so that a script is passed over: "zh_Hans_CN" gives "CN".
    // Language "fr" with locale "de_CH" gives "fr_CH".
    const size_t underscore = locale.rfind('_');
    const std::string country =
        underscore == std::string::npos ? std::string() : locale.substr(underscore + 1);
    return country.empty() ? *language : *language + "_" + country;
}

std::string QJCommonPreferredLocaleIdentifier() {
    return QJCommonPreferredLocaleIdentifier(firstPreferredLanguage(), currentLocaleIdentifier());
}

std::string QJCommonOsVersionString() {
    auto version = PVDevice::copySystemVersion();
    auto product = version ? version->valueForKeyAs<PVString>("ProductVersion") : nullptr;
    auto build = version ? version->valueForKeyAs<PVString>("ProductBuildVersion") : nullptr;
    // A missing entry becomes an empty string and the dot stays, so with neither entry the result
    // is ".".
    return (product ? product->str() : std::string()) + "." + (build ? build->str() : std::string());
}

void QJCommonRequestHeaderInit() {
    processFacts();
}

std::vector<uint8_t> QJCommonRequestHeader() {
    const ProcessFacts& facts = processFacts();
    QJPDataWriter w;
    w.writeBigEndianShort(kHeaderVersion);
    w.writeBigEndianString(QJCommonPreferredLocaleIdentifier().substr(0, kMaxStringBytes));
    w.writeBigEndianString(facts.bundleIdentifier.substr(0, kMaxStringBytes));
    w.writeBigEndianString(facts.osVersion.substr(0, kMaxStringBytes));
    return w.takeData();
}
