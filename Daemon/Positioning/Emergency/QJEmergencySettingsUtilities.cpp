/*
 * Judges whether a configured SUPL host has an accepted form and whether a received server address
 * matches it, and wraps a carrier bundle value as a name-value pair. The form checks run fixed
 * regular expressions, compiled once into a table keyed by their own text. A wildcard host is
 * instead read into elements and matched by a walk that tracks pattern positions. Both of these
 * paths test the lengths before they match. An address check goes through the length test, the
 * invalid form and then the comparison, and stops at the first that decides.
 */
#include "Daemon/Positioning/Emergency/QJEmergencySettingsUtilities.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Platform/Core/PVDictionary.h"

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <vector>

// The middle group is optional and ends in a dot, so "e-slp.example" and "e-slp.mnc01.example"
// both match, while "e-slp.example." does not: the last label admits no dot.
const std::string& QJEmergencySettingsUtilities::eslpPattern() {
    static const std::string pattern = "^e-slp[.]([-[:alnum:]_.]+[.])?[-[:alnum:]_]+$";
    return pattern;
}
// The star is admitted only in the middle group, so "e-slp.*.org" has this form but "e-slp.*" does
// not.
const std::string& QJEmergencySettingsUtilities::eslpWildCardPattern() {
    static const std::string pattern = "^e-slp[.]([-[:alnum:]_.*]+[.])?[-[:alnum:]_]+$";
    return pattern;
}
// At least one dot with a label after it is required: "localhost" is refused, "supl.example.org"
// matches.
const std::string& QJEmergencySettingsUtilities::hostNamePattern() {
    static const std::string pattern = "^[-[:alnum:]_]+[-[:alnum:]_.]*[.][-[:alnum:]_]+$";
    return pattern;
}
// The first character must be a host character, so "a*.org" passes and "*.org" does not. A host of
// this form therefore never starts with the star that readHostPattern refuses.
const std::string& QJEmergencySettingsUtilities::hostNameWildCardPattern() {
    static const std::string pattern = "^[-[:alnum:]_]+([-[:alnum:]_.*]+)?[.][-[:alnum:]_]+$";
    return pattern;
}
const std::string& QJEmergencySettingsUtilities::invalidSpecificationPattern() {
    static const std::string pattern = "[^-[:alnum:]_.]|([^-[:alnum:]_][^-[:alnum:]_]+)";
    return pattern;
}

namespace {

// One element of a configured host used as a pattern: a character, "." for any character but a line end,
// either once or, followed by "*", any number of times.
struct HostPatternElement {
    char character;
    bool any;
    bool repeated;
};

// The ranges are spelled out so that the answer does not depend on the locale; a byte outside
// ASCII is refused.
bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The configured host's wildcard form: host characters, dots and stars, a star never first (it repeats
// what precedes it; more stars in a row repeat it no differently). Anything else is refused.
std::optional<std::vector<HostPatternElement>> readHostPattern(const std::string& pattern) {
    // "a.*b" becomes three elements: "a" once, any character repeated, "b" once.
    std::vector<HostPatternElement> elements;
    for (char c : pattern) {
        if (c == '*') {
            // Besides having nothing to repeat, a leading star would make the back() below
            // undefined on an empty vector.
            if (elements.empty())
                return std::nullopt;
            elements.back().repeated = true;
        } else if (c == '.' || isHostCharacter(c)) {
            elements.push_back({c, c == '.', false});
        } else {
            return std::nullopt;
        }
    }
    // An empty pattern yields an empty list, which is distinct from the refusal signalled by
    // nullopt.
    return elements;
}

// Whether the elements match the whole text, by following every position of the pattern at once: time
// in proportion to the text's length times the pattern's, whatever either holds.
bool hostPatternMatch(const std::string& text, const std::vector<HostPatternElement>& elements) {
    // at[i] is set when the text read so far can be matched by the first i elements, hence n + 1
    // positions, the last being the end of the pattern.
    const size_t n = elements.size();
    std::vector<char> at(n + 1, 0), next(n + 1, 0);
    // A repeated element may occur zero times, so its position also reaches the one after it.
    // Going upwards lets a single pass cross several repeated elements in a row, as in "a*b*".
    const auto close = [&](std::vector<char>& states) {
        for (size_t i = 0; i < n; ++i)
            if (states[i] && elements[i].repeated)
                states[i + 1] = 1;
    };
    at[0] = 1;
    close(at);
    for (char c : text) {
        // After the swap, next still holds the positions of an earlier step, which would otherwise
        // leak into this one.
        std::fill(next.begin(), next.end(), 0);
        for (size_t i = 0; i < n; ++i) {
            const HostPatternElement& e = elements[i];
            // A repeated element keeps its position and close moves past it. For "ab" against
            // "a.*b", "a" leads to positions 1 and 2; "b" then keeps 1 through the any element and
            // reaches 3, the end, through the literal.
            if (at[i] && (e.any ? c != '\n' && c != '\r' : c == e.character))
                next[e.repeated ? i : i + 1] = 1;
        }
        close(next);
        at.swap(next);
    }
    // Reaching the end before the last character does not count, which is what makes this a match
    // of the whole text.
    return at[n] != 0;
}

// Exactly kMaxMatchedLength characters still pass. The line logs the lengths and not the texts.
bool overlong(const std::string& haystack, const std::string& needle) {
    using U = QJEmergencySettingsUtilities;
    if (haystack.size() <= U::kMaxMatchedLength && needle.size() <= U::kMaxMatchedLength)
        return false;
    EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: text of %zu characters over the %zu of a host name, "
              "no match",
              std::max(haystack.size(), needle.size()), U::kMaxMatchedLength);
    return true;
}

void logMatch(const std::string& haystack, const std::string& needle, bool allowWildCard, bool match) {
    EMERG_LOG("#EmergCon,#EmergSettings,#supl SUPL: haystack,%s,needle,%s,allowWildCard,%d,match,%d",
              haystack.c_str(), needle.c_str(), int(allowWildCard), int(match));
}

// One of the fixed forms above (compiled once) against a text no longer than a host name.
bool formMatch(const std::string& text, const std::string& pattern) {
    // The lookup with at() throws for a text that is not a key, so a new fixed form must also be
    // added to this list.
    static const std::map<std::string, std::regex> forms = [] {
        using U = QJEmergencySettingsUtilities;
        std::map<std::string, std::regex> compiled;
        for (const std::string* form : {&U::eslpPattern(), &U::eslpWildCardPattern(), &U::hostNamePattern(),
                                        &U::hostNameWildCardPattern(), &U::invalidSpecificationPattern()})
            compiled.emplace(*form, std::regex(*form, std::regex::ECMAScript));
        return compiled;
    }();
    // The length test has to stay on the left: the short circuit is what keeps a long text from
    // the matcher.
    const bool match = !overlong(text, pattern) && std::regex_match(text, forms.at(pattern));
    logMatch(text, pattern, true, match);
    return match;
}

} // namespace

bool QJEmergencySettingsUtilities::stringMatch(const std::string& haystack, const std::string& needle,
                                               bool allowWildCard) {
    bool match = false;
    if (!allowWildCard) {
        // Without the empty test, an empty address would equal an empty configured host.
        match = !haystack.empty() && haystack == needle;
    } else if (!overlong(haystack, needle)) {
        if (const auto pattern = readHostPattern(needle))
            match = hostPatternMatch(haystack, *pattern);
        else
            EMERG_LOG_ERROR("#EmergCon,#EmergSettings,#supl SUPL: regex error caught: [%{public}s]",
                            "not a host name with wildcards: an invalid host pattern");
    }
    logMatch(haystack, needle, allowWildCard, match);
    return match;
}

bool QJEmergencySettingsUtilities::validHslpAddressSpecification(const std::string& hslp, bool allowWildCard,
                                                                 bool nonConforming) {
    // "supl.example.org" passes only with nonConforming, as the E-SLP forms demand the "e-slp."
    // prefix.
    const std::string& pattern = nonConforming
                                     ? (allowWildCard ? hostNameWildCardPattern() : hostNamePattern())
                                     : (allowWildCard ? eslpWildCardPattern() : eslpPattern());
    if (formMatch(hslp, pattern))
        return true;
    EMERG_LOG("#EmergCon,#EmergSettings,#supl #Warning SUPL: [%s], failed to match [%s]", hslp.c_str(),
              pattern.c_str());
    return false;
}

bool QJEmergencySettingsUtilities::validHslpAddress(const std::string& address,
                                                    const std::string& configuredHslp, bool allowWildCard) {
    // Before the form check, which finds no invalid form in a text it does not look at.
    if (overlong(address, configuredHslp))
        return false;
    if (formMatch(address, invalidSpecificationPattern())) {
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
    // The cast gives nothing both for a missing value and for one of another type; the test of
    // value below tells the two apart for the log. Either way the caller gets an empty pair rather
    // than an error.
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
