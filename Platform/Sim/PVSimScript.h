#pragma once
// Timed scripts of the simulation (namespace pvsim): text files of one event per line,
// "<seconds> <kind> <key>=<value> ...", that a simulated facility plays on the platform clock (the
// coprocessor's reports, Platform/Coprocessor/PVCoprocessorSim.h; the device's power and display,
// Platform/DeviceState/PVDeviceStateScript.h). The player knows no kind but "repeat"; each line goes to
// the facility's handler at its time.
//
// A script plays as it is read, one line at a time, so that a script of any length holds a line in
// memory: in the file's order, each line at its time after the start, a line whose time lies before the
// line above it right after that one. Blank lines and lines starting with "#" are skipped; a line without
// a time (0 to 1e6 seconds) and a kind, with a control character in a word, or longer than 4096 bytes, is
// skipped with a log line.
// "<seconds> repeat from=<t> <key>=<amount> ..." starts the next round: the lines from the first one at
// or after t play again, their times moved on by (seconds - t) each round, and in round r every line's
// value of a key the repeat line names is raised by r times its amount (a cumulative count goes on
// rising). A repeat whose t does not lie a millisecond or more before it, or with no line to repeat, ends
// the script (logged).
// A player that starts after its clock (a world whose other feeds started first) does not play the
// past: of the lines already due only the latest of each kind goes out, in their order.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace pvsim {

struct ScriptLine {
    double at = 0;      // seconds after the start, in the file
    unsigned round = 0; // of a repeated script
    std::string kind;
    std::map<std::string, std::string> values;
    // A value as a number (0 when missing; what strtod reads of it otherwise).
    double number(const char* key) const;
    // A value as written ("" when missing).
    std::string text(const char* key) const;
};

struct ScriptPlay {
    std::string what;                            // for log lines: "coprocessor script"
    uint64_t startNs = 0;                        // machine time of offset 0 (0: now)
    std::function<bool()> current;               // false once the play is to end (a reset)
    std::function<void(const ScriptLine&)> post; // each line at its time, on the scripts' queue
};

// Plays the script at path (opened now: false, logged, when it cannot be); the lines go out on one serial
// queue shared by every script.
bool playScriptFile(const std::string& path, ScriptPlay play);

// One line of a script (outside input): false for a blank or comment line, and (logged as a line of what)
// for a line without a time from 0 to 1e6 and a kind, or with a control character in a word. Words after
// the kind without "=" are skipped; a key given twice keeps its last value.
bool parseScriptLine(const std::string& what, const std::string& text, ScriptLine& line);

} // namespace pvsim
