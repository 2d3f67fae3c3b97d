#pragma once
// The leading bytes of a request the daemon stores for a later upload (the harvest archives' primary
// files): big-endian 16-bit version 1, then three strings, each behind its big-endian 16-bit byte count:
// the preferred locale identifier, the daemon's bundle identifier and the OS version. A string longer
// than a count can state is cut to 65535 bytes.
//
// The locale is read on each call, so a change of the user's languages reaches the next request; the
// bundle identifier and the OS version are read once per process (QJCommonRequestHeaderInit).
//
// Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The first preferred language ("VeltrixLanguages" of the user's global preferences) and the current
// locale's country code joined by "_"; the language alone when the country code is empty; the current
// locale's identifier when there is no preferred language.
std::string QJCommonPreferredLocaleIdentifier();
// The rule above on given inputs: language, the first preferred language (none or empty: none);
// locale, the current locale's identifier ("de_CH": language "de", country code "CH").
std::string QJCommonPreferredLocaleIdentifier(const std::optional<std::string>& language,
                                              const std::string& locale);
// "ProductVersion" and "ProductBuildVersion" of the system version property list, joined by ".".
std::string QJCommonOsVersionString();
// Reads the bundle identifier and the OS version once; later calls do nothing.
void QJCommonRequestHeaderInit();
std::vector<uint8_t> QJCommonRequestHeader();
