#pragma once
// QJEmergencySettingsUtilities: the rules for the address of the SUPL home platform (HSLP). When the
// emergency settings are read, the configured host must have an accepted form or SUPL is off for that SIM
// instance; when a network-initiated SUPL INIT arrives, the server address it names is compared with the
// configured host (unless the carrier allows a mismatch). Whole texts are matched: the fixed forms below
// as ECMAScript regular expressions (POSIX bracket classes such as [:alnum:] admitted), a received address
// against the configured host by plain equality or, with wildcards, by the host as a pattern.
//
// The texts come from carrier bundles and from the network: a text of more than kMaxMatchedLength
// characters (the longest host name) is no match before any pattern runs, so a long text cannot exhaust
// the stack of the recursive matcher. A configured host is never handed to the regular-expression engine,
// whose backtracking a crafted pattern can keep busy for seconds: its wildcard form is matched in time in
// proportion to the two lengths, and any other pattern is refused as an invalid host pattern.
// Static functions without state, reentrant; the patterns are constants made once.
#include "Platform/Core/PVType.h"

#include <cstddef>
#include <string>

class QJNameValuePair;

class QJEmergencySettingsUtilities {
public:
    static constexpr size_t kMaxMatchedLength = 253;

    // With allowWildCard, needle is a host pattern that must match the whole of haystack: host characters
    // (letters, digits, "-", "_") stand for themselves, "." for any character but a line end, and a "*"
    // repeats what precedes it any number of times (as in a regular expression); a needle of anything
    // else, or starting with "*", is no match. Without, haystack must be non-empty and equal to needle,
    // case-sensitively.
    static bool stringMatch(const std::string& haystack, const std::string& needle, bool allowWildCard);
    // The form check of a configured host name: the E-SLP form, or any host name (nonConforming), each
    // with "*" admitted in the middle part when allowWildCard.
    static bool validHslpAddressSpecification(const std::string& hslp, bool allowWildCard,
                                              bool nonConforming);
    // A received server address against the configured host (itself the pattern with allowWildCard).
    static bool validHslpAddress(const std::string& address, const std::string& configuredHslp,
                                 bool allowWildCard);

    // The value as a dictionary when it is one; otherwise an empty one, after a line naming the key and
    // the bundle.
    static QJNameValuePair getNvpFromPVType(const PVTypeRef& value, const std::string& key,
                                            const std::string& bundleName);

    static const std::string& eslpPattern();
    static const std::string& eslpWildCardPattern();
    static const std::string& hostNamePattern();
    static const std::string& hostNameWildCardPattern();
    static const std::string& invalidSpecificationPattern();
};
