#pragma once
// Archived values of the fall service in the daemon cache: dates and arrays of numbers kept as keyed
// archives (secure decoding: only the expected classes are accepted). Any silo (the cache guards itself).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace QJFallArchivedValues {

constexpr double kAbsent = std::numeric_limits<double>::max();

// The stored date's absolute time; kAbsent when the key is absent, empty or does not decode (logged
// "Failed to read the timestamp.").
double readDate(const char* key);
// False when the date could not be archived or stored ("Failed to persist timestamp " with the key).
bool writeDate(const char* key, double absoluteTime);
// The numbers of a stored array; nothing when absent or not decodable.
std::optional<std::vector<int64_t>> readIntegers(const char* key, bool& failed);
bool writeIntegers(const char* key, const std::vector<int32_t>& values);
// The stored set of strings (absent or undecodable: empty).
std::vector<std::string> readStrings(const char* key);
bool writeStrings(const char* key, const std::vector<std::string>& values);

} // namespace QJFallArchivedValues
