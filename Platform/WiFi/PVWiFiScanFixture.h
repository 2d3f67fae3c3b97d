#pragma once
// Scan fixtures of the simulated Wi-Fi manager: text files with one scan per line, played on the platform
// clock (Platform/WiFi/PVWiFiSim.h).
//
//   # comment lines and blank lines are skipped
//   <offset> <ap> <ap> ...
//   <ap> = <hardware address>,<SSID>,<RSSI>,<channel>,<age>
//
// offset: seconds from the start of the play (a finite number, 0 or more, never less than the line
// before); hardware address: six groups of one or two hexadecimal digits joined by ':'; SSID: at most 32
// bytes once decoded, where "%XX" stands for the byte XX (spaces, commas and '%' are written so); RSSI
// and channel: integers from -32768 to 32767 (the service judges them, not the fixture); age: seconds, a
// finite number from 0 to 86400000. A line without access points is an empty scan.
//
// The parser reads outside input: anything else is refused with the line number and a reason, nothing
// is half-read. Limits: 1 MiB of text, 65536 scans, 512 access points a scan, 16 KiB a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pvsim::WiFi {

struct FixtureAccessPoint {
    std::string bssid;
    std::string ssid;
    int32_t rssi = -60;
    int32_t channel = 6;
    double age = 0; // seconds
};

struct FixtureScan {
    double offset = 0;
    std::vector<FixtureAccessPoint> accessPoints;
};

struct FixtureParseResult {
    std::vector<FixtureScan> scans;
    std::string error; // empty when the text was read whole
    size_t errorLine = 0;
    bool ok() const { return error.empty(); }
};

constexpr size_t kFixtureMaxBytes = size_t(1) << 20;
constexpr size_t kFixtureMaxScans = 65536;
constexpr size_t kFixtureMaxAccessPoints = 512;
constexpr size_t kFixtureMaxLineBytes = 16384;

FixtureParseResult parseScanFixture(std::string_view text);
// Reads and parses a file (refused when larger than kFixtureMaxBytes or unreadable).
FixtureParseResult loadScanFixture(const std::string& path);
// The SSID as a fixture writes it.
std::string escapeFixtureSsid(std::string_view ssid);

} // namespace pvsim::WiFi
