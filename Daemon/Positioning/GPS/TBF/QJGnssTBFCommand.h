#pragma once
// The time-between-fixes command the TBF controller hands to the GNSS controller and on to the device:
// enable false with 1 s (back to one fix a second), or enable true with the slower interval.
#include <optional>

struct QJGnssTBFCommand {
    bool enable = false;
    std::optional<double> tbf; // seconds between fixes
};
