/*
 * Turns monitoring requests and wrist changes into stretches of time to analyse, and detector
 * results into stored one-minute records. Requests go into fPeriods and wrist changes into
 * fWristStates; getNextValidPeriod reads both and drops entries from the front as the caller's
 * start moves on. In the other direction resultReady counts dyskinesia results in fCurrent until
 * one from a later minute arrives, and storeMinute then divides the counts, hands the record to
 * the aggregator and reports the progress to the service. No method here takes a lock, so they
 * rely on running on one silo.
 */
#include "Daemon/Motion/HealthAssessment/QJHealthAssessmentNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/QJActivityAggregator.h"
#include "Daemon/Motion/HealthAssessment/QJHealthAssessmentDetectionServices.h"
#include "Daemon/Motion/HealthAssessment/QJLocalNotificationCenter.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifier_Type.h"
#include "Juniper/Health/JXHealthLog.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Seven days in seconds (7 * 86400). It bounds the age of stored records, the length of one
// request, and how long aggregateRecords() asks to be kept running after monitoring has ended.
constexpr double kExpiration = 604800.0;
using Orientation = QJWatchOrientationSettingsNotifier_Type;

// When false, setup() leaves fHistory and fAggregator null and recordHealthAssessmentData refuses
// requests.
bool sensorRecorderCapable() {
    return QJPlatformInfo::motionCaps().sensorRecorder();
}

} // namespace

QJHealthAssessmentNotifier::QJHealthAssessmentNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                       QJHealthAssessmentServiceInterface* service,
                                                       bool inMemoryHistory)
    : QJHealthAssessmentNotifier_Type::Notifier(QJHealthAssessmentNotifier_Type::kServiceName, universe),
      fService(service), fInMemoryHistory(inMemoryHistory) {}

// Defined here because the header only forward-declares the aggregator and client types, and their
// unique_ptrs need the complete types to delete them.
QJHealthAssessmentNotifier::~QJHealthAssessmentNotifier() = default;

std::string QJHealthAssessmentNotifier::notificationName(Notification n) {
    char name[16];
    snprintf(name, sizeof name, "%d", int(n));
    return name;
}

// Has an effect once. The service must already hold its loaded or newly added period, since an
// empty fPeriods is filled from it below.
void QJHealthAssessmentNotifier::setup() {
    if (fSetUp)
        return;
    if (sensorRecorderCapable()) {
        fHistory = std::make_shared<QJParkinsonsResultRecorderDb>(fInMemoryHistory);
        fAggregator = std::make_unique<Aggregator>(fHistory);
        fAggregator->setExpirationRule(kExpiration);
    }
    // The callback gets this object as a bare pointer. fWristClient is the last member declared,
    // so it is destroyed first, while fWristStates still exists.
    fWristClient = Orientation::Client::create(
        [](int, const int32_t& n, const Orientation::NotificationData& d, void* context) {
            if (n != Orientation::kNotificationWristState)
                return;
            static_cast<QJHealthAssessmentNotifier*>(context)->onWristState(d.wristState.onWristState);
        },
        this, universe());
    fWristClient->registerForNotification(Orientation::kNotificationWristState);
    // The stored period, at a start with monitoring data. A first record request sets up with the period
    // it has just added (the service's is the same): a copy of it would keep the analysis running to its
    // old end after a stop or a shorter request, which change only the newest period.
    if (fPeriods.empty())
        fPeriods.push_back({fService->monitorKinesiasStart(), fService->monitorKinesiasExpiration()});
    fSetUp = true;
}

// Keeps fWristStates alternating between on and off by ignoring a repeat of the last state. With
// on at 100 and off at 1000, an on at 1030 removes the off and leaves the on at 100 in force; an
// on at 1100 would be appended instead.
void QJHealthAssessmentNotifier::onWristState(int32_t wristState) {
    JX_HEALTH_DEFAULT("Watch wrist state updated,onwrist,%{public}d", int(wristState));
    const bool onWrist = wristState == 1;
    const double now = PVAbsoluteTimeGetCurrent();
    if (!fWristStates.empty()) {
        if (fWristStates.back().onWrist == onWrist)
            return;
        if (now < fWristStates.back().time + 60) {
            // A change and its reversal within a minute cancel out.
            fWristStates.pop_back();
            // The entry left at the back already has the new state, because entries alternate.
            // With no entry left, the new state is recorded as the first one.
            if (!fWristStates.empty())
                return;
        }
    }
    fWristStates.push_back({now, onWrist});
}

bool QJHealthAssessmentNotifier::recordHealthAssessmentData(int32_t type, double duration) {
    if (!sensorRecorderCapable())
        return false;
    // A client's number: the sessions bound it already; a period never outlasts a week.
    if (!std::isfinite(duration))
        return false;
    // A NaN would come through std::min unchanged and would not count as a stop below either,
    // hence the finite check before this line.
    duration = std::min(duration, kExpiration);
    const double now = PVAbsoluteTimeGetCurrent();
    // Zero or less is a stop. The newest period is cut at now, so what was recorded up to this
    // moment can still be analysed.
    if (duration <= 0) {
        if (!fPeriods.empty() && fPeriods.back().end > now)
            fPeriods.back().end = now;
        fService->stopMonitoring();
        return true;
    }
    // Must come before setupService(), which ends by aggregating: with an old expiration more than
    // a week past, that step would tear the service down again.
    fService->addMonitoringPeriod(now, now + duration);
    if (fPeriods.empty() || fPeriods.back().end < now) {
        fPeriods.push_back({now, now + duration});
        JX_HEALTH_DEFAULT("Add new monitoring period %{public}f - %{public}f", fPeriods.back().start,
                          fPeriods.back().end);
    } else {
        // The new end replaces the old one and may be earlier: a period 0 - 1000, asked at 400 for
        // 200 s, becomes 0 - 600.
        fPeriods.back().end = now + duration;
        JX_HEALTH_DEFAULT("Extend existing monitoring period %{public}f - %{public}f", fPeriods.back().start,
                          fPeriods.back().end);
    }
    fService->setupService();
    if (type == QJHealthAssessment_Types::kDyskinesia) {
        // The dyskinesia detector uses the tremor results.
        fService->startUpdatesForAnalyzer(QJHealthAssessment_Types::kDyskinesia);
        fService->startUpdatesForAnalyzer(QJHealthAssessment_Types::kTremor);
    } else if (type == QJHealthAssessment_Types::kTremor) {
        fService->startUpdatesForAnalyzer(QJHealthAssessment_Types::kTremor);
    }
    return true;
}

// start comes in as the time analysed so far and goes out as the start of the stretch. On false,
// end still matters: the service marks everything up to it as processed. Example: period 1000 -
// 5000, off at 900, on at 2000, off at 3000, start 0, now 10000. start becomes 1000, then 2000,
// and end becomes 3000.
bool QJHealthAssessmentNotifier::getNextValidPeriod(double& start, double& end, double maxLength) {
    const double now = PVAbsoluteTimeGetCurrent();
    JX_HEALTH_DEFAULT("Checking from %{public}.2f", start);
    while (!fPeriods.empty() && fPeriods.front().end <= start)
        fPeriods.pop_front();
    if (fPeriods.empty()) {
        end = now;
        JX_HEALTH_DEFAULT("No valid monitoring periods seen");
        return false;
    }
    const MonitoringPeriod period = fPeriods.front();
    JX_HEALTH_DEFAULT("Selecting monitoring period: %{public}f - %{public}f", period.start, period.end);
    start = std::max(start, period.start);
    end = period.end;

    // With no change recorded before start, the wrist counts as on. found means an off entry
    // closed the stretch; inRun means an on entry after start has been passed.
    bool onWrist = true, found = false, inRun = false;
    size_t before = 0;
    for (const WristStatus& e : fWristStates) {
        if (e.time >= end)
            break;
        if (inRun) {
            if (!e.onWrist) {
                end = e.time;
                found = true;
                break;
            }
            JX_HEALTH_DEFAULT("Found two consecutive onWrist events, skipping later one");
            continue;
        }
        if (e.time <= start) {
            onWrist = e.onWrist;
            ++before;
        } else if (!e.onWrist) {
            if (onWrist) {
                end = e.time;
                found = true;
                break;
            }
        } else {
            // If the watch was off at start, the stretch begins when it goes back on; if it was on
            // already, start stays.
            if (!onWrist)
                start = e.time;
            onWrist = true;
            inRun = true;
        }
    }
    // The newest entry at or before start stays: it gives the state at start.
    for (size_t i = 1; i < before; ++i)
        fWristStates.pop_front();
    if (found)
        JX_HEALTH_DEFAULT("Full on wrist period seen, %{public}0.f - %{public}0.f", start, end);
    // onWristState can still cancel a change younger than a minute, so the last 60 s are not
    // settled yet.
    end = std::min(end, now - 60);
    // end can fall before start: if the watch went on 30 s ago, start is now - 30 and end is now -
    // 60.
    if ((!found && !onWrist) || end <= start) {
        JX_HEALTH_DEFAULT("No valid on wrist periods seen");
        return false;
    }
    end = std::min(end, start + maxLength);
    JX_HEALTH_DEFAULT("Valid period returned, %{public}0.f - %{public}0.f", start, end);
    return true;
}

void QJHealthAssessmentNotifier::resultReady(const std::shared_ptr<const PVDictionary>& result,
                                             int32_t type) {
    if (type == QJHealthAssessment_Types::kTremor) {
        QJLocalNotificationCenter::defaultCenter().post(kQJHealthAssessmentTremorAvailableNotification,
                                                        fService, result);
        return;
    }
    if (type != QJHealthAssessment_Types::kDyskinesia)
        return;
    double time = 0, score = 0, tremorScore = 0;
    if (!QJHealthAssessmentReadNumber(result, "time", time) ||
        !QJHealthAssessmentReadNumber(result, "score", score) ||
        !QJHealthAssessmentReadNumber(result, "tremorScore", tremorScore) || time <= 0) {
        JX_HEALTH_ERROR("Dropping a dyskinesia result without its time and scores");
        return;
    }
    // A time of 125 gives 120, so its minute is 120 - 180.
    const double minute = std::floor(time / 60) * 60;
    ParkinsonsResult& m = fCurrent;
    auto clear = [&m] {
        m.percentNoObservation = m.percentDyskinesiaLikely = m.percentTremorAbsent = m.percentTremorSlight =
            m.percentTremorMild = m.percentTremorModerate = m.percentTremorStrong = 0;
    };
    // A startTime of 0 means that no minute is open, so none may start at 0: a time of 30 opens 60
    // - 120 instead.
    if (m.startTime == 0) {
        clear();
        m.startTime = minute > 0 ? minute : minute + 60;
        m.endTime = m.startTime + 60;
    }
    // A minute is closed only by a result at or past its end, so the newest one stays in fCurrent
    // until then.
    if (time >= m.endTime) {
        storeMinute();
        const double previous = m.startTime;
        clear();
        m.startTime = minute > previous ? minute : minute + 60;
        m.endTime = m.startTime + 60;
    }
    // A tremor class wins over dyskinesia: tremorScore 2 with score 1 counts as mild. A
    // tremorScore outside 0 to 4 counts as no observation unless score is 1.
    if (tremorScore == 1)
        m.percentTremorSlight += 1;
    else if (tremorScore == 2)
        m.percentTremorMild += 1;
    else if (tremorScore == 3)
        m.percentTremorModerate += 1;
    else if (tremorScore == 4)
        m.percentTremorStrong += 1;
    else if (score == 1)
        m.percentDyskinesiaLikely += 1;
    else if (tremorScore == 0)
        m.percentTremorAbsent += 1;
    else
        m.percentNoObservation += 1;
}

// Works on a copy whose percent fields turn from counts into fractions: 15 absent and 5 slight
// epochs become 0.75 and 0.25.
void QJHealthAssessmentNotifier::storeMinute() {
    ParkinsonsResult m = fCurrent;
    const float n = m.percentNoObservation + m.percentDyskinesiaLikely + m.percentTremorAbsent +
                    m.percentTremorSlight + m.percentTremorMild + m.percentTremorModerate +
                    m.percentTremorStrong;
    // 18 epochs are too few, 19 are enough. Returning here leaves the last processed time alone
    // and keeps a zero n away from the division.
    if (double(n) < kMinimumEpochs) {
        JX_HEALTH_DEFAULT(
            "Skipping partially empty period, saw %{public}.1f of %{public}.1f epochs in period", double(n),
            kMinimumEpochs);
        return;
    }
    for (float* f :
         {&m.percentNoObservation, &m.percentDyskinesiaLikely, &m.percentTremorAbsent, &m.percentTremorSlight,
          &m.percentTremorMild, &m.percentTremorModerate, &m.percentTremorStrong})
        *f /= n;
    const bool accessible = fHistory && fHistory->isDatabaseAccessible();
    if (accessible)
        JX_HEALTH_DEFAULT("Persisting result for period ending %{public}f", m.endTime);
    else
        JX_HEALTH_DEFAULT(
            "WARNING: DB not accessible, results for period from %{public}f to %{public}f may be lost.",
            m.startTime, m.endTime);
    // Stored at once, or kept in the history's pending buffer while it is locked.
    if (fAggregator)
        fAggregator->addRecord(m);
    fService->setLastProcessedTime(m.endTime);
}

bool QJHealthAssessmentNotifier::aggregateRecords() {
    JX_HEALTH_DEFAULT("Aggregating records for fParkinsonsResultPersistence");
    if (fAggregator)
        fAggregator->aggregateRecords();
    // False tells the service to tear itself down. With an expiration of 1000 this stays true
    // until 605800.
    return PVAbsoluteTimeGetCurrent() < fService->monitorKinesiasExpiration() + kExpiration;
}

std::vector<ParkinsonsResult> QJHealthAssessmentNotifier::getParkinsonsResults(double from, double to) {
    std::vector<ParkinsonsResult> out;
    if (!fHistory)
        return out;
    // from goes down to the start of its minute and one second further: 130 becomes 119.
    fHistory->getEntriesByTimeRange(out, std::floor(from / 60) * 60 - 1, to - 1);
    return out;
}
