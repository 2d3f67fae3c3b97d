/*
 * Prepares the daemon's home directory, turns the continuous tick counter into nanoseconds, and
 * gives request and indication types the names used in log lines. The clock path runs from the
 * platform time base through makeTicksToNsInfo, once per process, and then through ticksToNs on
 * each reading. The directory path works on one open descriptor after creation, so mode and owner
 * land on the same directory. Shared state is limited to two function statics, the log handle and
 * the tick ratio, both set on first use.
 */
#include "Daemon/Positioning/GPS/satd/SatdUtil.h"

#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

namespace satd {
PVLogRef log() {
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return handle;
}
} // namespace satd

namespace satd::util {

std::string satdHomeDirectory() {
    return PVRoot::path("/var/db/satd");
}

void ensureSatdHomeDirectoryExists() {
    const std::string home = satdHomeDirectory();
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link to a directory fails S_ISDIR instead of
    // passing as its target.
    if (lstat(home.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            SATD_LOG("#satdUtil,home check success");
            return;
        }
        // A link or a file in its place is not ours to follow or replace.
        SATD_LOG_FAULT("#satdUtil,home check failure,%{public}d,%{public}s", ENOTDIR, "not a directory");
        return;
    }
    // Saved at once, because the logging calls that follow may overwrite errno. Every lstat
    // failure, not just a missing entry, goes on to the creation attempt.
    int error = errno;
    SATD_LOG_FAULT("#satdUtil,home check failure,%{public}d,%{public}s", error, strerror(error));
    std::string reason;
    if (!PVRoot::makeDirectories(home, 0700, &reason)) {
        SATD_LOG_FAULT("#satdUtil,creating home failed,%{public}d", errno);
        return;
    }
    // O_NOFOLLOW refuses a link put at the last path component since the check above. fchmod then
    // sets exactly 0700, whatever mode creation left.
    int fd = open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, 0700) != 0) {
        SATD_LOG_FAULT("#satdUtil,creating home failed,%{public}d", errno);
        if (fd >= 0)
            close(fd);
        return;
    }
    PVAccount account;
    if (!PVAccounts::lookup("_satd", account)) {
        // Without the account the directory keeps its present owner, and the run still ends in the
        // success line.
        SATD_LOG_ERROR("#satdUtil,home id null");
    } else if (geteuid() != 0) {
        SATD_LOG("#satdUtil,home owner kept,not root");
    } else {
        SATD_LOG("#satdUtil,home id updated,%d,%d", int(account.uid), int(account.gid));
        if (fchown(fd, account.uid, account.gid) != 0) {
            int e = errno;
            SATD_LOG_FAULT("#satdUtil,mod home failed,%{public}d,%{public}s", e, strerror(e));
            close(fd);
            return;
        }
    }
    close(fd);
    SATD_LOG("#satdUtil,home regeneration succeeded");
}

TicksToNsInfo makeTicksToNsInfo(uint64_t numerator, uint64_t denominator) {
    TicksToNsInfo info;
    // A zero on either side replaces both values, so 125/0 becomes 1/1. This also keeps the
    // divisor below and the division in ticksToNs from being zero.
    if (numerator == 0 || denominator == 0) {
        numerator = denominator = 1; // a time base of nothing is read as 1/1
    }
    // For example, 1000000000/24000000 has the divisor 8000000 and becomes 125/3, whose product
    // 375 stays within 380 and keeps full precision.
    uint64_t divisor = std::gcd(numerator, denominator);
    info.numerator = numerator / divisor;
    info.denominator = denominator / divisor;
    unsigned __int128 product = (unsigned __int128)info.numerator * info.denominator;
    if (product > 380) {
        info.precisionReductionBits = 8;
        // True from a product of 97280 (95 times 1024) upwards; the 8-bit reduction stays the same
        // and only the log line differs.
        if ((product >> 10) > 94)
            SATD_LOG_ERROR("#satdUtil,Cannot protect against overflow in tick to ns");
        else
            SATD_LOG_INFO("#satdUtil,Reducing tick to ns precision to avoid overflow risk");
    }
    SATD_LOG("#satdUtil,Tick to ns info,Numerator,%llu,Denominator,%llu,PrecisionReductionBits,%d",
             (unsigned long long)info.numerator, (unsigned long long)info.denominator,
             info.precisionReductionBits);
    return info;
}

uint64_t ticksToNs(uint64_t ticks, const TicksToNsInfo& info) {
    // With 125/3, 24 ticks give 1000 ns. With 8 bits dropped, the shifted ticks have at most 56
    // bits, so the product has at most 120 and the shift back still fits in 128. Ticks below 256
    // then read as 0.
    unsigned __int128 scaled =
        (unsigned __int128)(ticks >> info.precisionReductionBits) * info.numerator / info.denominator;
    scaled <<= info.precisionReductionBits;
    // A result too large for 64 bits sticks at the maximum instead of wrapping to a small time.
    return scaled > UINT64_MAX ? UINT64_MAX : uint64_t(scaled);
}

uint64_t machContinuousTimeNs() {
    static const TicksToNsInfo info = [] {
        PVTimebaseInfo base = PVMachTimebase();
        return makeTicksToNsInfo(base.numer, base.denom);
    }();
    return ticksToNs(PVMachContinuousTime(), info);
}

double machContinuousTimeSeconds() {
    // A double holds whole nanoseconds exactly only up to 2^53, about 104 days, so use the integer
    // form for exact differences.
    return double(machContinuousTimeNs()) * 1e-9;
}

std::string requestTypeName(int type) {
    if (type == 0)
        return "PROTO_DEFAULT";
    // Has to precede the general lookup, which would return the enumerator's own name.
    if (type == proto::satd::Request_Type_INJECT_LTL_INFO)
        return "INJECT_XOCAL_INFO";
    if (proto::satd::Request_Type_IsValid(type))
        return proto::satd::Request_Type_Name(proto::satd::Request_Type(type));
    return "unknown" + std::to_string(type);
}

std::string indicationTypeName(int type) {
    if (type == 0)
        return "PROTO_DEFAULT";
    if (type == proto::satd::Indication_Type_LTL_INFO_REQUEST)
        return "XOCAL_INFO_REQUEST";
    if (proto::satd::Indication_Type_IsValid(type))
        return proto::satd::Indication_Type_Name(proto::satd::Indication_Type(type));
    return "unknown " + std::to_string(type);
}

} // namespace satd::util
