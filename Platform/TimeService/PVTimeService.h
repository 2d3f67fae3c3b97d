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

// The source names the daemon offers times and zones under.
inline constexpr const char* kPVTimeServiceSourceGps = "GPS";
inline constexpr const char* kPVTimeServiceSourceLocation = "Location";

// Named notifications (PVNotify) the service posts: baseband time became active or inactive; the
// automatic time zone setting changed (the location time zone became active or inactive).
inline constexpr const char* kPVTimeServiceBasebandTimeActiveNotification = "com.veltrix.timed.bbtimeactive";
inline constexpr const char* kPVTimeServiceLocationTimeZoneActiveNotification =
    "com.veltrix.timed.locationtimezoneactive";

// Whether the service is keeping baseband time (it then wants GNSS time from the receiver). The simulated
// service answers what a test set, else the device profile's "TimeService" "BasebandTimeActive" (a
// boolean; anything else is false), else whether that dictionary gives the network's reference (a
// "ReferenceUncertainty" of 0 or more).
bool PVTimeServiceIsBasebandTimeActive();
// Whether the user has automatic time zone on, and whether the service has confirmed the current zone.
bool PVTimeServiceIsAutomaticTimeZoneEnabled();
bool PVTimeServiceIsTimeZoneConfirmed();
// Marks the location source (kPVTimeServiceSourceLocation) available or not for time zones.
void PVTimeServiceSetLocationSourceAvailable(bool available);
// Offers a time zone name from a named source; journalled and logged, the host's time zone is never
// set. False (nothing recorded) for an empty source or zone name.
bool PVTimeServiceSetTimeZoneOfSource(const char* source, const char* zone);

struct PVTimeServiceSourceZone {
    std::string source;
    std::string zone;
};

namespace pvsim::TimeService {
// Sets whether baseband time is active (in place of the profile) and posts the service's notification.
void setBasebandTimeActive(bool active);
// Sets the automatic time zone setting and posts the location-time-zone-active notification.
void setAutomaticTimeZoneEnabled(bool enabled);
void setTimeZoneConfirmed(bool confirmed);
bool locationSourceAvailable();
// The zones offered since the last reset (at most the last 256), oldest first.
std::vector<PVTimeServiceSourceZone> zoneJournal();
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
