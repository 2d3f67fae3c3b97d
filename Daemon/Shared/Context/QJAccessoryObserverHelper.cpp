// The block list of vehicle head units: four rules tried in order, the first match rejecting.
#include "Daemon/Shared/Context/QJAccessoryObserverHelper.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <cctype>
#include <initializer_list>

namespace {

PVLogRef accessoryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "GpsAccessory");
    return log;
}

using Text = QJAccessoryObserverHelper::Text;

// An absent text stays absent, but one made only of blanks becomes present and empty. The result
// is a view into the caller's characters, so nothing is copied.
Text trimmed(Text text) {
    if (!text)
        return text;
    std::string_view s = *text;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool sameLetter(char a, char b) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 127
    // can be; hence the casts.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Equal lengths are what keep b[i] in range in the loop below.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameLetter(a[i], b[i]))
            return false;
    return true;
}

bool equalsOneOf(std::string_view text, std::initializer_list<std::string_view> literals) {
    for (std::string_view literal : literals)
        if (equalsIgnoringCase(text, literal))
            return true;
    return false;
}

bool beginsWithOneOf(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes)
        if (QJAccessoryObserverHelper::isStringPrefixedBy(text, prefix))
            return true;
    return false;
}

// Returns true so that a rule can log and reject in a single return statement.
bool reject(const char* line) {
    QJ_COMMON_LOG(accessoryLog(), kPVLogTypeDebug, 2, "%{public}s", line);
    return true;
}

} // namespace

bool QJAccessoryObserverHelper::isStringPrefixedBy(Text text, Text prefix) {
    // The length check keeps a short text from being compared with a longer prefix.
    if (!text || !prefix || prefix->empty() || prefix->size() > text->size())
        return false;
    return equalsIgnoringCase(text->substr(0, prefix->size()), *prefix);
}

bool QJAccessoryObserverHelper::isBlackListedAccessory(Text manufacturerIn, Text nameIn, Text modelIn,
                                                       Text serialNumberIn, Text firmwareIn,
                                                       Text hardwareRevisionIn) {
    const Text manufacturer = trimmed(manufacturerIn);
    const Text name = trimmed(nameIn);
    const Text model = trimmed(modelIn);
    const Text serialNumber = trimmed(serialNumberIn);
    const Text firmware = trimmed(firmwareIn);
    const Text hardwareRevision = trimmed(hardwareRevisionIn);

    // A rule applies only when the fields it reads are present, so an accessory that reports too
    // little is not rejected. The firmware values the four rules ask for do not overlap: at most
    // one rule can match, and a new rule that overlaps would make the order matter.
    if (firmware && manufacturer && model) {
        if (equalsIgnoringCase(*manufacturer, "HARMAN") && equalsIgnoringCase(*model, "MIB2") &&
            beginsWithOneOf(*firmware, {"CLU4_MMX2_VW", "CLU4_MMX2_SK", "CLU4_MMX2_SE"}))
            return reject("Rejecting blacklisted accessory: HARMAN");
        // The serial number is tested inside the rule because the neighbouring rules do not need
        // it; an accessory without one simply fails this rule.
        if (equalsIgnoringCase(*manufacturer, "VOLKSWAGEN AG") && equalsIgnoringCase(*model, "MIB STD") &&
            *firmware == "1.0.0" && serialNumber && equalsIgnoringCase(*serialNumber, "EP.2015.1"))
            return reject("Rejecting blacklisted accessory: Volkswagen AG, 1.0.0");
        if (equalsOneOf(*manufacturer, {"VOLKSWAGEN AG", "SKODA AUTO a.s.", "SEAT S.A."}) &&
            equalsIgnoringCase(*model, "MIB STD") &&
            (equalsIgnoringCase(*firmware, "2.0.0") || beginsWithOneOf(*firmware, {"035", "X35"})))
            return reject("Rejecting blacklisted accessory: Volkswagen AG, 2.0.0");
    }
    // This rule alone reads the name and the hardware revision, so it has its own presence check.
    if (firmware && name && manufacturer && model && hardwareRevision) {
        if (equalsIgnoringCase(*name, "BENTLEY") && equalsOneOf(*manufacturer, {"HARMAN", "AISIN"}) &&
            equalsIgnoringCase(*model, "MIB2") && isStringPrefixedBy(*firmware, "CLU5_") &&
            equalsIgnoringCase(*hardwareRevision, "1.0.0"))
            return reject("Rejecting blacklisted accessory: BENTLEY");
    }
    return false;
}
