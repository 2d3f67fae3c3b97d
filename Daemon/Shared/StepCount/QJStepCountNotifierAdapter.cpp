/*
 * Exposes a step-count notifier as a service, turning protocol calls into calls on the notifier or
 * on two calibration tables. beginService makes the notifier and hands it to the base adapter,
 * endService shuts it down, and the destructor lets it go on the service silo. Calls that need the
 * notifier test for it first and fall back to doing nothing or to an answer such as false, no
 * value or "not accessible". The calibration tables are shared instances reached directly, so
 * their getters and setters work without a notifier.
 */
#include "Daemon/Shared/StepCount/QJStepCountNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

namespace {
using Coprocessor = QJMotionCoprocessorInterface;

// Turns bins into dictionaries for a reply. valueKey names the entry that holds valueOut, so one
// routine serves both tables: a bin with valueOut 0.7 comes out as "strideLength" 0.7 or "kValue"
// 0.7. The timestamp is the caller's now, not the time at which a bin was set. No bins give an
// empty array.
PVArrayRef binsArray(const std::vector<JXPedometerBin>& bins, const char* valueKey, double now) {
    std::vector<PVTypeRef> out;
    for (const JXPedometerBin& b : bins)
        out.push_back(PVDictionary::create({{"begin", PVNumber::createDouble(b.begin)},
                                            {"end", PVNumber::createDouble(b.end)},
                                            {"state", PVNumber::createSInt64(b.state)},
                                            {valueKey, PVNumber::createDouble(b.valueOut)},
                                            {"timestamp", PVNumber::createDouble(now)}}));
    return PVArray::create(out);
}
} // namespace

QJStepCountNotifierAdapter::QJStepCountNotifierAdapter()
    : QJNotifierServiceAdapter(&QJStepCountNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJStepCountNotifierAdapter::~QJStepCountNotifierAdapter() {
    // The empty block exists to own the notifier: moving the pointer into it drops the adapter's
    // reference with the block on the silo's side, not here in the destructor.
    if (fNotifier)
        getSilo()->async([notifier = std::move(fNotifier)] {});
}

bool QJStepCountNotifierAdapter::isSupported() {
    // Worked out on the first call and kept for the life of the process. The tablet test is
    // reached only when the coprocessor is available.
    static const bool supported = Coprocessor::isAvailable() && !QJPlatformInfo::isTablet();
    return supported;
}

QJSiloRef QJStepCountNotifierAdapter::getSilo() {
    // A function static, so every adapter instance gets the same silo, and the destructor can
    // still queue work on it.
    static QJSiloRef silo = QJDispatchSilo::create("QJStepCountNotifierSilo");
    return silo;
}

void QJStepCountNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJStepCountNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    // Repeated or concurrent calls register the class once.
    std::call_once(once,
                   [] { QJRegisterServiceClass<QJStepCountNotifierAdapter>("QJStepCountNotifierAdapter"); });
}

void QJStepCountNotifierAdapter::beginService() {
    // A notifier already held is kept, so a repeated call does not make a second one.
    if (!fNotifier)
        fNotifier = std::make_shared<QJStepCountNotifier>(universe());
    // The base gets a bare pointer; ownership stays with fNotifier.
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJStepCountNotifierAdapter::endService() {
    // Only shuts the notifier down. The pointer stays set, so later calls still reach the same
    // object until the destructor gives it up.
    if (fNotifier)
        fNotifier->shutdown();
}

void QJStepCountNotifierAdapter::strideCalibratorSetSession(int32_t session) {
    if (fNotifier)
        fNotifier->setStrideCalibratorSession(session);
}

void QJStepCountNotifierAdapter::setEnabled(bool enabled) {
    // Without a notifier the value is dropped, not remembered for a later start.
    if (fNotifier)
        fNotifier->setEnabled(enabled);
}

bool QJStepCountNotifierAdapter::syncgetEnabled() {
    return fNotifier && fNotifier->isEnabled();
}

QJStepCountQueryAnswer QJStepCountNotifierAdapter::syncgetQueryStartTimeAndStopTime(double start,
                                                                                    double stop) {
    QJStepCountQueryAnswer answer;
    if (fNotifier)
        answer.distance = fNotifier->query(start, stop);
    // Copied after the query because it takes both times by reference and can change them. Asked
    // for 100 to 500 with the oldest record at 160, the answer starts at 160. Without a notifier
    // the times come back as given.
    answer.start = start;
    answer.stop = stop;
    return answer;
}

void QJStepCountNotifierAdapter::reset() {
    if (fNotifier)
        fNotifier->reset();
}

std::optional<std::string> QJStepCountNotifierAdapter::syncgetDbUUID() {
    return fNotifier ? fNotifier->recorder()->getDatabaseIdentifier() : std::nullopt;
}

QJPedometerDataAnswer QJStepCountNotifierAdapter::syncgetQueryPedometerDataSince(QJStepCountEntry since) {
    QJPedometerDataAnswer answer;
    // The result code lets a caller tell a missing notifier from a query that found no records; in
    // both cases records can be empty.
    answer.result = fNotifier ? fNotifier->queryPedometerDataSince(since, answer.records)
                              : QJStepCountRecorderDb::kResultNotAccessible;
    return answer;
}

std::vector<JXPedometerBin> QJStepCountNotifierAdapter::syncgetCopyRawSpeedToKValueBins() {
    return JXPedometerTableRawSpeedToKValue::sharedInstance().copyBins();
}

std::vector<JXPedometerBin> QJStepCountNotifierAdapter::syncgetCopyStepCadenceToStrideLengthBins() {
    return JXPedometerTableStepCadenceToStrideLength::sharedInstance().copyBins();
}

void QJStepCountNotifierAdapter::setRawSpeedToKValueBins(std::vector<JXPedometerBin> bins) {
    JXPedometerTableRawSpeedToKValue::sharedInstance().setBins(bins);
}

void QJStepCountNotifierAdapter::setStepCadenceToStrideLengthBins(std::vector<JXPedometerBin> bins) {
    JXPedometerTableStepCadenceToStrideLength::sharedInstance().setBins(bins);
}

std::vector<JXPedometerBin> QJStepCountNotifierAdapter::syncgetRawSpeedToKValueDefaultBins() {
    return JXPedometerTableRawSpeedToKValue::sharedInstance().defaultBins();
}

std::vector<JXPedometerBin> QJStepCountNotifierAdapter::syncgetStepCadenceToStrideLengthDefaultBins() {
    return JXPedometerTableStepCadenceToStrideLength::sharedInstance().defaultBins();
}

bool QJStepCountNotifierAdapter::syncgetIsStrideCalibrationConvergedMedianForSpeed(double speed) {
    // False can also mean that there is no notifier, not just that calibration has not converged.
    return fNotifier && fNotifier->isCalibrationConvergedMedianForSpeed(speed);
}

// Type 0 selects the raw-speed table and type 1 the cadence table. Each path replies exactly once,
// so the caller is not left waiting; type 2, for example, logs an error and gets no value, which
// differs from an empty list of bins.
void QJStepCountNotifierAdapter::getPedometerCalibrationBinsWithReply(
    int32_t type, QJReply<void(std::optional<std::vector<JXPedometerBin>>)> reply) {
    if (type == 1)
        reply(JXPedometerTableStepCadenceToStrideLength::sharedInstance().copyBins());
    else if (type == 0)
        reply(JXPedometerTableRawSpeedToKValue::sharedInstance().copyBins());
    else {
        static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "StepCount");
        PVLOG_ERROR(log, "Requested calibration type not recognized");
        reply(std::nullopt);
    }
}

// The three arrays go out as history, raw-speed bins, then cadence bins. They share one type, so
// the compiler would not notice a swapped order.
void QJStepCountNotifierAdapter::getPedometerBinsAndHistoryWithReply(
    QJReply<void(PVArrayRef, PVArrayRef, PVArrayRef)> reply) {
    std::vector<PVTypeRef> history;
    // Without a notifier the history stays empty, but the reply still carries both tables.
    if (fNotifier)
        for (const QJStrideCalEntry& e : fNotifier->copyStrideCalibrationHistory())
            history.push_back(PVDictionary::create({{"startTime", PVNumber::createDouble(e.startTime)},
                                                    {"pacebin", PVNumber::createUInt64(e.pacebin)},
                                                    {"kvalue", PVNumber::createDouble(e.kvalue)},
                                                    {"kvalueTrack", PVNumber::createDouble(e.kvalueTrack)},
                                                    {"score", PVNumber::createDouble(e.score)},
                                                    {"endTime", PVNumber::createDouble(e.endTime)},
                                                    {"distance", PVNumber::createDouble(e.distance)},
                                                    {"steps", PVNumber::createSInt32(e.steps)},
                                                    {"session", PVNumber::createSInt32(e.session)},
                                                    {"speed", PVNumber::createDouble(e.speed)},
                                                    {"percentGrade", PVNumber::createDouble(e.percentGrade)},
                                                    {"gpsSource", PVNumber::createSInt32(e.gpsSource)}}));
    // Read once so that the bins of both tables carry the same timestamp; history entries have
    // their own start and end times.
    const double now = PVAbsoluteTimeGetCurrent();
    reply(PVArray::create(history),
          binsArray(JXPedometerTableRawSpeedToKValue::sharedInstance().copyBins(), "kValue", now),
          binsArray(JXPedometerTableStepCadenceToStrideLength::sharedInstance().copyBins(), "strideLength",
                    now));
}
