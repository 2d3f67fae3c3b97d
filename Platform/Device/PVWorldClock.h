#pragma once
// The clock of a simulated world (namespace pvsim): the one moment at which every feed of a generated
// world (the HID sensor trace, the coprocessor script, the Wi-Fi scans, the fake GNSS daemon's trace) is
// at its offset 0, so that they play one walk whichever starts first and however late the others start.
//
// It is a small file that the device profile names under "WorldClock" (an absolute path; the fake GNSS
// daemon takes it as --world-clock): one line, the machine's monotonic clock in nanoseconds
// (CLOCK_MONOTONIC, PVMachAbsoluteTime, shared by the processes of a machine) of the world's start. The
// first player to start writes it with its own now, atomically (a file of its own linked into place);
// the others read what it wrote. A start that lies ahead (a file left from before a reboot) makes every
// feed wait for it. A file that cannot be read or written, or that holds no such number, gives 0 with a
// log line: the player then plays from its own start. Any thread.
#include <cstdint>
#include <string>

namespace pvsim {

// The world's start from the clock file at path, writing it first when there is none; 0 on a failure.
uint64_t worldClockStart(const std::string& path);
// The world's start of the device profile's "WorldClock"; 0 when the profile names none (or on a
// failure of the file).
uint64_t profileWorldClockStart();

} // namespace pvsim
