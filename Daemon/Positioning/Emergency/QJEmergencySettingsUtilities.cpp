#include "Daemon/Positioning/Emergency/QJEmergencySettingsUtilities.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Platform/Core/PVDictionary.h"

#include <algorithm>
#include <regex>

const std::string& QJEmergencySettingsUtilities::eslpPattern() {
    static const std::string pattern = "^e-slp[.]([-[:alnum:]_.]+[.])?[-[:alnum:]_]+$";
    return pattern;
}
const std::string& QJEmergencySettingsUtilities::eslpWildCardPattern() {
    static const std::string pattern = "^e-slp[.]([-[:alnum:]_.*]+[.])?[-[:alnum:]_]+$";
    return pattern;
}
const std::string& QJEmergencySettingsUtilities::hostNamePattern() {
    static const std::string pattern = "^[-[:alnum:]_]+[-[:alnum:]_.]*[.][-[:alnum:]_]+$";
    return pattern;
}
const std::string& QJEmergencySettingsUtilities::hostNameWildCardPattern() {
    static const std::string pattern = "^[-[:alnum:]_]+([-[:alnum:]_.*]+)?[.][-[:alnum:]_]+$";
    return pattern;
}
const std::string& QJEmergencySettingsUtilities::invalidSpecificationPattern() {
    static const std::string pattern = "[^-[:alnum:]_.]|([^-[:alnum:]_][^-[:alnum:]_]+)";
    return pattern;
}

bool QJEmergencySettingsUtilities::stringMatch(const std::string& haystack, const std::string& needle,
                                               bool allowWildCard) {
    bool match = false;
    if (!allowWildCard) {
        match = !haystack.empty() && haystack == needle;
    } else if (haystack.size() > kMaxMatchedLength || needle.size() > kMaxMatchedLength) {
        EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: text of %zu characters over the %zu of a host name, "
                  "no match",
                  std::max(haystack.size(), needle.size()), kMaxMatchedLength);
    } else {
        try {
            match = std::regex_match(haystack, std::regex(needle, std::regex::ECMAScript));
        } catch (const std::regex_error& error) {
            EMERG_LOG_ERROR("#EmergCon,#EmergSettings,#supl SUPL: regex error caught: [%{public}s]",
                            error.what());
        }
    }
    EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: haystack,%s,needle,%s,allowWildCard,%d,match,%d",
              haystack.c_str(), needle.c_str(), int(allowWildCard), int(match));
    return match;
}

bool QJEmergencySettingsUtilities::validHslpAddressSpecification(const std::string& hslp, bool allowWildCard,
                                                                 bool nonConforming) {
    const std::string& pattern = nonConforming
                                     ? (allowWildCard ? hostNameWildCardPattern() : hostNamePattern())
                                     : (allowWildCard ? eslpWildCardPattern() : eslpPattern());
    if (stringMatch(hslp, pattern, true))
        return true;
    EMERG_LOG("#EmergCon,#EmergSettings,#supl #Warning SUPL: [%s], failed to match [%s]", hslp.c_str(),
              pattern.c_str());
    return false;
}

bool QJEmergencySettingsUtilities::validHslpAddress(const std::string& address,
                                                    const std::string& configuredHslp, bool allowWildCard) {
    if (stringMatch(address, invalidSpecificationPattern(), true)) {
        EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: [%s] matched invalidSpecification [%s]",
                  address.c_str(), invalidSpecificationPattern().c_str());
        return false;
    }
    if (stringMatch(address, configuredHslp, allowWildCard))
        return true;
    EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: [%s], failed to match [%s]", address.c_str(),
              configuredHslp.c_str());
    return false;
}

QJNameValuePair QJEmergencySettingsUtilities::getNvpFromPVType(const PVTypeRef& value, const std::string& key,
                                                               const std::string& bundleName) {
    if (auto dictionary = PVCast<PVDictionary>(value))
        return QJNameValuePair(dictionary);
    if (value)
        EMERG_LOG("#EmergCon,#EmergSettings %{public}s key has wrong type ID in %{public}s, using defaults",
                  key.c_str(), bundleName.c_str());
    else
        EMERG_LOG("#EmergCon,#EmergSettings %{public}s key not found in %{public}s, using defaults",
                  key.c_str(), bundleName.c_str());
    return QJNameValuePair();
}
