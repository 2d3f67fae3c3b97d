#pragma once
// satd::util: what the GNSS daemon client and the daemon-backed device share: the GNSS daemon's home
// directory, the continuous clock in nanoseconds and the display names of request and indication types
// used in their log lines. Any thread.
#include <cstdint>
#include <string>

namespace proto::satd {
enum Request_Type : int;
enum Indication_Type : int;
} // namespace proto::satd

namespace satd::util {

// "$ROOT/var/db/satd", mode 0700, created when missing. Never created or used through a symbolic link.
// Its owner changes only when the process runs with root's rights and the account "_satd" exists;
// nothing is given to guessed ids. Every failure is logged; nothing is reported to the caller.
void ensureSatdHomeDirectoryExists();
std::string satdHomeDirectory();

// The ratio of the platform's continuous tick counter to nanoseconds, reduced by their greatest common
// divisor; with a product above 380, 8 low bits of the ticks are dropped before scaling (the daemon's
// precision rule). The scaling itself is done in 128 bits, so it never overflows.
struct TicksToNsInfo {
    uint64_t numerator = 1;
    uint64_t denominator = 1;
    int precisionReductionBits = 0;
};
TicksToNsInfo makeTicksToNsInfo(uint64_t numerator, uint64_t denominator); // logs as on first use
uint64_t ticksToNs(uint64_t ticks, const TicksToNsInfo& info);

uint64_t machContinuousTimeNs();
double machContinuousTimeSeconds();

// The protocol's enumerator names, with 0 "PROTO_DEFAULT"; request 29 is "INJECT_XOCAL_INFO" and
// indication 5 "XOCAL_INFO_REQUEST"; an undeclared request value is "unknown<n>", an undeclared
// indication value "unknown <n>".
std::string requestTypeName(int type);
std::string indicationTypeName(int type);

} // namespace satd::util
