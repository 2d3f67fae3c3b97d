#pragma once
// Small file helpers for tests: a whole file as text, how many entries a directory holds, and bytes
// written as hexadecimal text (how reproducers of fuzz findings are kept in the tests).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pvtest {

class TemporaryRoot;

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::string& path);
// The entries of the directory (files and directories, "." and ".." left out); 0 when it cannot be read.
size_t entryCount(const std::string& directory);
// "6270..." as bytes; a character that is not a hexadecimal digit ends the test run (a broken fixture).
std::vector<uint8_t> bytesFromHex(std::string_view hex);

// The test program's own canonical executable path.
std::string selfExecutable();
// The root's entitlement policy: one rule for the test process (its user and executable) whose
// "Entitlements" dictionary holds entries, property-list XML ("<key>name</key><true/>..."); the file and
// its directory as the policy reader wants them (0644, 0755).
void writeEntitlementPolicy(const TemporaryRoot& root, const std::string& entries);

} // namespace pvtest
