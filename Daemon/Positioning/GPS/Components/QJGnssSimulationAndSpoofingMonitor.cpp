/*
 * Turns the spoofing flags of each epoch into one verdict. Every watched flag has an entry with
 * its own counters and hold, and all entries advance by one tick per epoch. The verdict is spoofed
 * if one entry is still flagged, authentic if the build time check and one of the two other time
 * checks are clear, and undetermined otherwise. Epochs count between start() and stop(); an epoch
 * already marked as spoofed is tallied without advancing the entries.
 */
#include "Daemon/Positioning/GPS/Components/QJGnssSimulationAndSpoofingMonitor.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/satd/GnssConvert.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochRecords.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"

#include <limits>

namespace {
// The bit is the position in the 64-bit flags; the two thresholds and the hold are counted in
// epochs.
struct EntryParameters {
    int32_t id;
    int bit;
    int32_t threshTot, threshConsec, hold;
};
// Entries 1, 2 and 5 are the time checks (build time, extended-ephemeris time, the third); the others
// only report spoofing. Bit 8 is not watched. A hold of the largest int32 never runs out.
constexpr int32_t kForever = std::numeric_limits<int32_t>::max();
// The order matters: the verdict picks the time checks by position 0, 1 and 4, not by id, so a new
// row belongs at the end.
constexpr EntryParameters kEntries[] = {
    {1, 0, 2, 1, 1800},     {2, 1, 2, 1, 1800},  {3, 2, 2, 2, kForever},
    {4, 3, 2, 2, kForever}, {5, 4, 13, 7, 1800}, {6, 5, 13, 7, 1800},
    {7, 6, 1, 0, 5},        {8, 7, 13, 7, 1800}, {9, 9, 13, 7, 1800},
};
// These slots are numbered differently from the verdicts: authentic is verdict 0 but slot 2. Do
// not index the counters with a verdict.
constexpr int kUndetermined = 0, kSpoofed = 1, kAuthentic = 2; // session counter slots
} // namespace

// A set flag restarts the hold and clears both counts. With hold 5 (id 7), the flagged epoch and
// the next four clean ones return 2, and the fifth clean one returns 0.
GNSS::SimulationAndSpoofingStatus QJGnssSimulationAndSpoofingMonitor::FlagData::tick(uint64_t flags,
                                                                                     int32_t content) {
    if (flags & mask) {
        numTot = 0;
        numConsec = 0;
        remaining = hold;
        SATD_LOG_DEBUG("#imag,flagSet,id,%{public}d", id);
        return 2;
    }
    // An epoch without enough content breaks the consecutive run but keeps the total, and it does
    // not use up the hold.
    if (!needsContent || gnss::isContentSufficientForFix(content)) {
        ++numTot;
        ++numConsec;
        remaining = remaining >= 1 ? remaining - 1 : 0;
    } else {
        numConsec = 0;
    }
    if (remaining >= 1) {
        SATD_LOG_DEBUG(
            "#imag,flagStatus,id,%{public}d,remaining,%{public}d,numTot,%{public}d,threshTot,%{public}d,"
            "numConsec,%{public}d,threshConsec,%{public}d",
            id, remaining, numTot, threshTot, numConsec, threshConsec);
        return 2;
    }
    // Both thresholds must be met. With 13 and 7, the entry clears after 13 counted epochs if the
    // last 7 came without a break.
    return numTot < threshTot || numConsec < threshConsec ? 1 : 0;
}

QJGnssSimulationAndSpoofingMonitor::QJGnssSimulationAndSpoofingMonitor(bool simulationMode)
    : fSimulationMode(simulationMode) {
    SATD_LOG("#imag,construction");
    const bool needsContent = !QJPlatformInfo::isHardwareGnssGroupA();
    for (const EntryParameters& p : kEntries) {
        FlagData entry;
        entry.id = p.id;
        entry.mask = uint64_t(1) << p.bit;
        entry.threshTot = p.threshTot;
        entry.threshConsec = p.threshConsec;
        entry.hold = p.hold;
        entry.needsContent = needsContent;
        fEntries.push_back(entry);
    }
}

// Restarts the counts but leaves a running hold as it is, so a flag seen before stop() still marks
// the epochs after a restart.
void QJGnssSimulationAndSpoofingMonitor::start() {
    SATD_LOG("#imag,start");
    for (FlagData& entry : fEntries) {
        entry.numTot = 0;
        entry.numConsec = 0;
    }
    fStarted = true;
}

void QJGnssSimulationAndSpoofingMonitor::stop() {
    SATD_LOG("#imag,stop");
    fStarted = false;
}

void QJGnssSimulationAndSpoofingMonitor::feedAndUpdateSimulationStatus(GNSS::PerEpochData& epoch,
                                                                       GNSS::GnssSessionData& session) {
    if (!fStarted)
        return;
    // The verdict was set before this call; the entries and the session flags stay untouched.
    if (epoch.imag == 2) {
        ++session.fSimulationEpochCounts[kSpoofed];
        SATD_LOG_DEBUG("#imag,skipping internal analysis due to external assertion");
        return;
    }
    int authCount = 0, unkCount = 0, spoofedCount = 0;
    bool buildTimeOk = false, eeTimeOk = false, pyTimeOk = false;
    for (size_t i = 0; i < fEntries.size(); ++i) {
        const auto status = fEntries[i].tick(epoch.spoofingFlags, epoch.gnssContent);
        authCount += status == 0;
        unkCount += status == 1;
        spoofedCount += status == 2;
        if (i == 0)
            buildTimeOk = status == 0;
        else if (i == 1)
            eeTimeOk = status == 0;
        else if (i == 4)
            pyTimeOk = status == 0;
    }
    int verdict;
    // One flagged entry outweighs all clear ones, and simulation mode forces this verdict for
    // every epoch that gets here.
    if (spoofedCount > 0 || fSimulationMode) {
        verdict = 2;
        ++session.fSimulationEpochCounts[kSpoofed];
    } else if (buildTimeOk && (eeTimeOk || pyTimeOk)) {
        // Entries still undetermined do not block this. With clean flags and sufficient content,
        // the first epoch after start() is undetermined and the second authentic, since ids 1 and
        // 2 need two epochs.
        verdict = 0;
        ++session.fSimulationEpochCounts[kAuthentic];
    } else {
        verdict = 1;
        ++session.fSimulationEpochCounts[kUndetermined];
    }
    // Collects all reported bits over the session, including those without an entry.
    session.fSimulationFlags |= epoch.spoofingFlags;
    if (verdict == 2)
        SATD_LOG_INFO(
            "#imag,result,%{public}d,unkCount,%{public}d,authCount,%{public}d,spoofedCount,%{public}d,"
            "buildTimeOk,%{public}d,eeTimeOk,%{public}d,pyTimeOk,%{public}d,simMode,%{public}d",
            verdict, unkCount, authCount, spoofedCount, buildTimeOk, eeTimeOk, pyTimeOk, fSimulationMode);
    else
        SATD_LOG_DEBUG(
            "#imag,result,%{public}d,unkCount,%{public}d,authCount,%{public}d,spoofedCount,%{public}d,"
            "buildTimeOk,%{public}d,eeTimeOk,%{public}d,pyTimeOk,%{public}d,simMode,%{public}d",
            verdict, unkCount, authCount, spoofedCount, buildTimeOk, eeTimeOk, pyTimeOk, fSimulationMode);
    epoch.imag = verdict;
}
