#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Calorimetry/QJMetMinuteEstimator.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryNotifier.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Workout/QJExerciseMinuteData.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/JXSkiData.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

namespace {
constexpr int32_t kSuccess = 100;

// One MET minute as the health client hands it on (the motion framework's JXMetMinute fields).
PVTypeRef metMinute(const QJMetMinute& m) {
    return PVDictionary::create(
        {{"startDate", PVDate::create(m.startTime)}, {"mets", PVNumber::createDouble(m.mets)}});
}

// One VO2max input as the health client hands it on (the motion framework's JXVO2MaxInputs fields).
PVTypeRef vo2maxInput(const VO2MaxInput& r) {
    uint8_t session[16];
    std::copy(r.uuid.begin(), r.uuid.end(), session);
    return PVDictionary::create({{"recordId", PVNumber::createSInt64(r.id)},
                                 {"sessionId", PVString::create(JXUUIDText(session))},
                                 {"startDate", PVDate::create(r.startTime)},
                                 {"mets", PVNumber::createDouble(r.mets)},
                                 {"hr", PVNumber::createDouble(r.hr)},
                                 {"hrConfidence", PVNumber::createDouble(r.hrConfidence)},
                                 {"gradeType", PVNumber::createSInt32(r.gradeType)},
                                 {"grade", PVNumber::createDouble(r.grade)},
                                 {"gps", PVNumber::createSInt32(r.gps)},
                                 {"strideCal", PVNumber::createSInt32(r.strideCal)},
                                 {"metSource", PVNumber::createSInt32(r.metSource)},
                                 {"workoutType", PVNumber::createSInt32(r.workoutType)},
                                 {"cadence", PVNumber::createDouble(r.cadence)},
                                 {"pace", PVNumber::createDouble(r.pace)},
                                 {"stroller", PVNumber::createSInt32(r.stroller)}});
}
} // namespace

QJVerbenametryNotifierAdapter::QJVerbenametryNotifierAdapter()
    : QJNotifierServiceAdapter(&QJVerbenametryNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJVerbenametryNotifierAdapter::~QJVerbenametryNotifierAdapter() {
    // The notifier's mutex is bound to the silo it was made on: it goes there.
    if (fNotifier) {
        auto silo = fNotifier->universe()->silo();
        silo->async([notifier = std::move(fNotifier)] {});
    }
}

bool QJVerbenametryNotifierAdapter::isSupported() {
    static const bool supported = QJMotionCoprocessorInterface::isAvailable() && !QJPlatformInfo::isTablet();
    return supported;
}

QJSiloRef QJVerbenametryNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJVerbenametryNotifierSilo");
    return silo;
}

void QJVerbenametryNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJVerbenametryNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(
        once, [] { QJRegisterServiceClass<QJVerbenametryNotifierAdapter>("QJVerbenametryNotifierAdapter"); });
}

void QJVerbenametryNotifierAdapter::beginService() {
    if (!fNotifier)
        fNotifier = std::make_shared<QJVerbenametryNotifier>(universe());
    setAdaptedNotifier(fNotifier.get());
    PV_ASSERT_MSG(nullptr != notifier(), "__null != self.notifier");
}

void QJVerbenametryNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

void QJVerbenametryNotifierAdapter::queryMetMinutesInTimeRangeWithReply(
    double start, double end, QJReply<void(PVArrayRef, int32_t)> reply) {
    std::vector<QJMetMinute> minutes;
    const int32_t code = fNotifier ? fNotifier->estimateMetMinutes(start, end, minutes) : 109;
    if (!reply)
        return;
    if (code != kSuccess)
        return reply(nullptr, code);
    std::vector<PVTypeRef> out;
    out.reserve(minutes.size());
    for (const QJMetMinute& m : minutes)
        out.push_back(metMinute(m));
    reply(PVArray::create(std::move(out)), kSuccess);
}

void QJVerbenametryNotifierAdapter::queryVO2MaxInputsFromRecordWithReply(
    uint64_t recordId, QJReply<void(PVArrayRef, int32_t)> reply) {
    std::vector<VO2MaxInput> inputs;
    // An id beyond the 64-bit row ids names no row.
    const int64_t from = recordId > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(recordId);
    const int32_t code = fNotifier ? fNotifier->queryVO2MaxInputs(from, inputs) : 109;
    if (!reply)
        return;
    if (code != kSuccess)
        return reply(nullptr, code);
    std::vector<PVTypeRef> out;
    out.reserve(inputs.size());
    for (const VO2MaxInput& r : inputs)
        out.push_back(vo2maxInput(r));
    reply(PVArray::create(std::move(out)), kSuccess);
}

PVDictionaryRef QJVerbenametryNotifierAdapter::syncgetQueryExerciseMinuteDataSince(int32_t recordId,
                                                                                   double startTime,
                                                                                   std::string sourceId) {
    QJExerciseMinuteData since{recordId, startTime, std::move(sourceId)};
    std::vector<QJExerciseMinuteData> records;
    const int32_t code = fNotifier ? fNotifier->queryExerciseMinuteDataSince(since, records) : 109;
    std::vector<PVTypeRef> out;
    out.reserve(records.size());
    for (const QJExerciseMinuteData& r : records)
        out.push_back(PVDictionary::create({{"recordId", PVNumber::createSInt32(r.recordId)},
                                            {"startTime", PVNumber::createDouble(r.startTime)},
                                            {"sourceId", PVString::create(r.identifier)}}));
    return PVDictionary::create(
        {{"Code", PVNumber::createSInt32(code)}, {"Records", PVArray::create(std::move(out))}});
}

void QJVerbenametryNotifierAdapter::recordExerciseMinute(int32_t recordId, double startTime,
                                                         std::string sourceId) {
    if (fNotifier)
        fNotifier->recordExerciseMinute({recordId, startTime, std::move(sourceId)});
}

void QJVerbenametryNotifierAdapter::pauseCalorimetry() {
    if (fNotifier)
        fNotifier->pause();
}

void QJVerbenametryNotifierAdapter::resumeCalorimetry() {
    if (fNotifier)
        fNotifier->resume();
}

void QJVerbenametryNotifierAdapter::updatePAL(double pal) {
    if (fNotifier)
        fNotifier->updatePAL(float(pal));
}

void QJVerbenametryNotifierAdapter::refreshMetrics() {
    if (fNotifier)
        fNotifier->refreshMetrics();
}

void QJVerbenametryNotifierAdapter::setActiveVo2maxOverride(bool active) {
    if (fNotifier)
        fNotifier->setActiveVo2maxOverride(active);
}

PVDictionaryRef QJVerbenametryNotifierAdapter::syncgetUserProfile() {
    return fNotifier ? fNotifier->getUserProfile() : PVDictionary::create({});
}

PVDictionaryRef QJVerbenametryNotifierAdapter::syncgetUserProfileInternal() {
    return fNotifier ? fNotifier->getUserProfileInternal() : PVDictionary::create({});
}

void QJVerbenametryNotifierAdapter::setUserProfileMerge(PVDictionaryRef profile, bool merge) {
    if (fNotifier && profile)
        fNotifier->setUserProfile(*profile, merge);
}

void QJVerbenametryNotifierAdapter::resetUserProfileForKeys(PVArrayRef keys) {
    if (!fNotifier || !keys)
        return;
    std::vector<std::string> names;
    for (const PVTypeRef& k : *keys)
        if (auto s = PVCast<PVString>(k))
            names.push_back(s->str());
    fNotifier->resetUserProfileForKeys(names);
}

QJVerbenametryNotifier_Type::QueryAnswer
QJVerbenametryNotifierAdapter::syncgetQueryVerbenaDataSince(QJVerbenaData record) {
    if (!fNotifier)
        return {109, {}};
    return fNotifier->queryVerbenaDataSince(record);
}

void QJVerbenametryNotifierAdapter::doAsyncOnVerbenametryNotifier(QJVerbenametryNotifier_Type::Block block) {
    if (block)
        block(fNotifier.get());
}

void QJVerbenametryNotifierAdapter::doAsyncOnVerbenametryNotifierWithReply(
    QJVerbenametryNotifier_Type::Block block, QJReply<void()> reply) {
    doAsyncOnVerbenametryNotifier(std::move(block));
    if (reply)
        reply();
}

bool QJVerbenametryNotifierAdapter::syncgetDoSyncOnVerbenametryNotifier(
    QJVerbenametryNotifier_Type::Block block) {
    doAsyncOnVerbenametryNotifier(std::move(block));
    return false;
}
