#pragma once
// The platform time service: takes time pulses from the GNSS receiver (processor ticks just before and
// after the pulse, the pulse's UTC time in nanoseconds since 2001-01-01, its uncertainty in nanoseconds
// and the name of its source). On this platform it only records them: the daemon must never change the
// time of the machine it runs on. Any thread.
#include <cstdint>
#include <string>
#include <vector>

struct PVTimeServicePulse {
    uint64_t ticksBefore = 0;
    uint64_t ticksAfter = 0;
    int64_t utcNs = 0;
    uint64_t uncertaintyNs = 0;
    std::string source;
};

// The time of a named source (a server's "Date", say): absolute time (seconds since 2001-01-01) and its
// uncertainty in seconds.
struct PVTimeServiceSourceTime {
    std::string source;
    double time = 0;
    double uncertainty = 0;
};

// Gives the service the time of a named source; recorded in the journal and logged, never applied to
// the host clock. False (nothing recorded) for a time or uncertainty that is not a finite number, a
// negative uncertainty or an empty source name.
bool PVTimeServiceSetTimeOfSource(const char* source, double time, double uncertainty);

// Hands one pulse to the service; true when it was taken.
bool PVTimeServiceHandleGnssPulse(uint64_t ticksBefore, uint64_t ticksAfter, int64_t utcNs,
                                  uint64_t uncertaintyNs, const char* source);

// The service's reference time: absolute time (seconds since 2001-01-01), its uncertainty and a third
// value (the age of the reference, seconds); false when the service has none. This platform has no
// time source of its own: what a test sets is answered, else the host clock when the device profile
// gives the network's reference ("TimeService": "ReferenceUncertainty", "ReferenceReliability").
bool PVTimeServiceGetReferenceTime(double* reference, double* uncertainty, double* age);
// The same reference time with the service's reliability of it in place of the age (0: not reliable).
bool PVTimeServiceGetReferenceTimeReliability(double* reference, double* uncertainty, int* reliability);

namespace pvsim::TimeService {
// What PVTimeServiceGetReferenceTime answers next (answered false after clearReferenceTime).
void setReferenceTime(double reference, double uncertainty, double age);
// The reliability answered with it (1 until set; kept across setReferenceTime, back to 1 on reset).
void setReferenceTimeReliability(int reliability);
void clearReferenceTime();
// The pulses taken since the last reset (at most the last 256), oldest first.
std::vector<PVTimeServicePulse> journal();
// The source times taken since the last reset (at most the last 256), oldest first.
std::vector<PVTimeServiceSourceTime> sourceJournal();
void reset();
} // namespace pvsim::TimeService
