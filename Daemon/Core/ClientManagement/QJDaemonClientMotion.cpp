// The session's direct requests to the motion, calibration, fitness, health-assessment and
// sensor-recorder services, the entitlement predicates they rest on, and the micro-location mode. Each
// handler runs on the client manager's silo; work that belongs to a service goes to it through its proxy,
// and the answer comes back on this silo as the proxy's reply.
//
// Sensor-recorder data by identifier is handed to the client in a sealed memory file of its own (one per
// request): the client can read it but neither write nor resize it, so nothing it does reaches data that
// the daemon or another client reads.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Platform/Log/PVFileIO.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"

#include "Daemon/Core/ClientManagement/QJDaemonClientAdapter.h"
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderAvailability.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/JXFitnessMachineData.h"
#include "Platform/MotionFramework/JXMarigoldData.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

using namespace QJMotionPayload;

namespace {

constexpr const char* kMarigoldProviderEntitlement = "com.veltrix.vantaged.marigold_provider";
constexpr const char* kMiniCalEntitlement = "com.veltrix.vantaged.rebuild_gytt";
constexpr const char* kHealthAssessmentEntitlement = "com.veltrix.developer.health-movement-disorder";
constexpr const char* kMarigoldDataKey = "kQJConnectionMessageMarigoldDataKey";

constexpr uint64_t kCapabilityMiniCal = 0x200;
constexpr uint64_t kCapabilityBiasFit = 0x1000;

// An open descriptor closed when the last holder lets go (a request's file travels with its reply).
struct OwnedDescriptor {
    int fd = -1;
    explicit OwnedDescriptor(int descriptor) : fd(descriptor) {}
    ~OwnedDescriptor() {
        if (fd >= 0)
            close(fd);
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
};

// The file a client hands in for a dump, or -1. Only a regular file is written: a write to one always
// completes, where a pipe or socket the client never reads would hold the writer (the client manager's
// silo for a database, the recorder's for its samples) for good.
int dumpDestinationOf(const QJConnectionMessage& message, const std::string& client) {
    const int fd = message.getFileDescriptor(0);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return fd;
    QJ_COMMON_LOG(
        QJConnectionLogHandle(), kPVLogTypeError, 0,
        "#Warning Client %{public}s passed a descriptor that is not a regular file; nothing is written",
        client.c_str());
    close(fd);
    return -1;
}

// Copies from one descriptor to the other; the byte count copied.
uint64_t copyData(int from, int to) {
    uint64_t total = 0;
    uint8_t buffer[16384];
    for (;;) {
        const ssize_t n = read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!PVWriteAll(to, buffer, size_t(n)))
            break;
        total += uint64_t(n);
    }
    return total;
}

// A sensor-recorder request's dictionary and data type; 103 (form 3) when it has none.
bool readRecorderDataType(QJConnectionMessage& m, PVDictionaryRef& request, int32_t& type) {
    request = dictionary(m.getObject());
    auto value = integer(request, kJXSensorRecorderDataType);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) {
        replyConnectionError(m, kJXErrorQueryFailed);
        return false;
    }
    type = int32_t(*value);
    return true;
}

// Whether the recorder of type exists here; 109 (form 3) when not.
bool recorderAvailable(QJConnectionMessage& m, int32_t type) {
    if (QJSensorRecorderIsAvailable(type))
        return true;
    replyConnectionError(m, kJXErrorNotAvailable);
    return false;
}

// The 48-byte Parkinson's result's two client forms.
PVDictionaryRef dyskineticResult(const PVDictionaryRef& record) {
    PVDictionary::Map m;
    for (const char* key : {"StartTime", "EndTime", "PercentUnlikely", "PercentLikely"})
        if (record && record->valueForKey(key))
            m.emplace(key, record->valueForKey(key));
    return PVDictionary::create(std::move(m));
}
PVDictionaryRef tremorResult(const PVDictionaryRef& record) {
    PVDictionary::Map m;
    for (const char* key : {"StartTime", "EndTime", "PercentNone", "PercentSlight", "PercentMild",
                            "PercentModerate", "PercentStrong", "PercentUnknown"})
        if (record && record->valueForKey(key))
            m.emplace(key, record->valueForKey(key));
    return PVDictionary::create(std::move(m));
}

// Whether the client holds entitlement; denied() logs the refusal.
template <class Log> bool entitledOr(QJDaemonClient& client, const char* entitlement, Log denied) {
    if (client.isEntitled(entitlement))
        return true;
    denied();
    return false;
}

} // namespace

// The session's state of these requests, made on first use.
struct QJDaemonClientMotionState {
    std::map<std::string, std::shared_ptr<void>> proxies;
};

QJDaemonClientMotionState& QJDaemonClient::motionState() {
    if (!fMotionState)
        fMotionState = std::make_shared<QJDaemonClientMotionState>();
    return *fMotionState;
}

template <class P> std::shared_ptr<P> QJDaemonClient::motionProxy(const char* service) {
    // One proxy per service and protocol: a proxy is only ever read back as the protocol it was made as.
    auto& proxies = motionState().proxies;
    const std::string key = std::string(service) + "/" + typeid(P).name();
    auto it = proxies.find(key);
    if (it != proxies.end())
        return std::static_pointer_cast<P>(it->second);
    auto proxy = fUniverse->vendor()->proxyForService<P>(service);
    if (!proxy)
        return nullptr;
    if (fAdapter)
        proxy->registerDelegate(fAdapter, fUniverse->silo());
    proxies[key] = proxy;
    return proxy;
}

bool QJDaemonClient::isServiceEnabledForMotion(const char* service) {
    return fUniverse && fUniverse->vendor() && fUniverse->vendor()->isServiceEnabled(service);
}

// ---- predicates ----

bool QJDaemonClient::isEntitledToProvideMarigold() {
    return entitledOr(*this, kMarigoldProviderEntitlement, [this] {
        QJ_COMMON_LOG(
            QJConnectionLogHandle(), kPVLogTypeFault, 0,
            "Client %{public}s does not have appropriate entitlement to access marigold provider SPI",
            fName.displayName().c_str());
    });
}

bool QJDaemonClient::isEntitledForMiniCal() {
    return entitledOr(*this, kMiniCalEntitlement, [this] {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 1,
                      "#Warning Client %s does not have appropriate entitlement to run miniCal",
                      fName.displayName().c_str());
    });
}

bool QJDaemonClient::isAuthorizedForHealthAssessment(uint32_t& error) {
    const std::string peer = fConnection ? fConnection->getName() : std::string();
    if (!isEntitled(kHealthAssessmentEntitlement)) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 1,
                      "#Warning HealthAssessment,Client failed entitlement check, %{public}s, %{public}d, "
                      "%{public}p",
                      peer.c_str(), int(fPid), static_cast<void*>(this));
        error = kJXErrorNotEntitled;
        return false;
    }
    if (!isServiceEnabledForMotion("QJHealthAssessmentNotifier")) {
        error = kJXErrorNotAvailable;
        return false;
    }
    if (!isAuthorizedForMotionActivity()) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 1,
                      "#Warning HealthAssessment,Client failed authorization check, %{public}s, %{public}d, "
                      "%{public}p",
                      peer.c_str(), int(fPid), static_cast<void*>(this));
        error = kJXErrorNotAuthorizedForData;
        return false;
    }
    error = kJXErrorSuccess;
    return true;
}

// ---- fitness machine, calibration, marigold ----

void QJDaemonClient::handleMessageFitnessMachineData(const MessageRef& message) {
    MutexLock lock(fMutex);
    if (!isAuthorizedForMotionActivity())
        return replyError(*message, kJXErrorNotAuthorized);
    if (!isServiceEnabledForMotion("QJFitnessMachineNotifier"))
        return replyError(*message, kJXErrorServiceUnavailable);
    auto payload = dictionary(message->getObjectOfAdditionalClasses({kJXFitnessMachineDataClass}));
    PVTypeRef record = payload ? payload->valueForKey(kJXFitnessMachineDataRecord) : nullptr;
    if (!record || !JXFitnessMachineData::fromArchiveObject(record)) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                      "Error receiving data from fitness machine");
        return replyError(*message, kJXErrorInvalidParameter);
    }
    auto proxy = motionProxy<QJFitnessMachineNotifierProtocol>("QJFitnessMachineNotifier");
    if (!proxy)
        return replyError(*message, kJXErrorServiceUnavailable);
    PVTransaction transaction("QJDaemonClient.FitnessMachineData");
    proxy->feedFitnessMachineData(record);
    replyResult(*message, one(kJXReturnCode, PVNumber::createUInt64(kJXErrorSuccess)));
}

void QJDaemonClient::handleMessageHasRunMiniCal(const MessageRef& message) {
    MutexLock lock(fMutex);
    bool available = false;
    auto database = motionProxy<QJGyroCalibrationDatabaseProtocol>("QJGyroCalibrationDatabase");
    if (database) {
        if (QJPlatformInfo::motionCaps().word & kCapabilityBiasFit) {
            auto fit = database->syncgetBiasFit();
            auto last = number(fit, "lastMiniCal");
            available = last && *last > 0;
        } else {
            available = database->syncgetNonFactoryRoundCount() >= 1;
        }
    }
    replyResult(*message, one(kJXAvailable, PVBoolean::create(available)));
}

void QJDaemonClient::handleMessageStartMiniCal(const MessageRef& message) {
    MutexLock lock(fMutex);
    if (!isEntitledForMiniCal())
        return;
    if (!(QJPlatformInfo::motionCaps().word & kCapabilityMiniCal))
        return replyConnectionError(*message, kJXErrorNotAvailable);
    if (!fUniverse->vendor()->isServiceRunning("QJSensorCalibrationController"))
        return;
    if (auto controller = motionProxy<QJSensorCalibrationControllerProtocol>("QJSensorCalibrationController"))
        controller->startMiniCalibration(true);
}

void QJDaemonClient::handleMessageSetUrgentCalFlag(const MessageRef&) {
    MutexLock lock(fMutex);
    if (!isEntitledForMiniCal())
        return;
    if (!fUniverse->vendor()->isServiceRunning("QJSensorCalibrationController"))
        return;
    if (auto controller = motionProxy<QJSensorCalibrationControllerProtocol>("QJSensorCalibrationController"))
        controller->setUrgentCalFlag(true);
}

void QJDaemonClient::handleMessageMarigoldData(const MessageRef& message) {
    MutexLock lock(fMutex);
    if (!isEntitledToProvideMarigold())
        return;
    auto payload = dictionary(message->getObjectOfAdditionalClasses({kJXMarigoldDataClass}));
    PVTypeRef data = payload ? payload->valueForKey(kMarigoldDataKey) : nullptr;
    if (!data) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 1,
                      "#Warning Packet contains nil marigold data");
        return;
    }
    // The notifier decodes the sample and refuses one out of range; only a sample it took makes the
    // session's heart rate a client's.
    auto notifier = motionProxy<QJMarigoldNotifierProtocol>("QJMarigoldNotifier");
    if (notifier && notifier->syncgetFeedMarigoldData(data))
        QJFitnessTrackingMTX::instance().setHRSource(1);
}

// ---- health assessment ----

namespace {
constexpr double kQJHealthAssessmentMaxDuration = 604800.0;
} // namespace

void QJDaemonClient::handleMessageHealthAssessmentRecordTypeForDurationKey(const MessageRef& message) {
    MutexLock lock(fMutex);
    uint32_t error = 0;
    if (!isAuthorizedForHealthAssessment(error))
        return replyError(*message, error);
    auto payload = dictionary(message->getObject());
    auto type = integer(payload, kJXHealthAssessmentDataTypeKey);
    auto duration = number(payload, kJXHealthAssessmentDurationKey);
    // The duration keeps 100 Hz recording and analysis running: a client's number is bounded to the
    // week a monitoring period may last at most, and one that is not finite is refused as invalid.
    auto given = payload ? PVCast<PVNumber>(payload->valueForKey(kJXHealthAssessmentDurationKey)) : nullptr;
    if (double raw = 0; given && given->getDouble(raw) && !std::isfinite(raw))
        return replyError(*message, kJXErrorInvalidParameter);
    if (!type || !duration)
        return replyConnectionError(*message, kJXErrorQueryFailed);
    const double bounded = std::min(*duration, kQJHealthAssessmentMaxDuration);
    if (auto notifier = motionProxy<QJHealthAssessmentNotifierProtocol>("QJHealthAssessmentNotifier"))
        notifier->recordHealthAssessmentData(int32_t(*type), bounded);
    replyResult(*message, PVDictionary::create({}));
}

void QJDaemonClient::handleMessageHealthAssessmentParkinsonsResultQuery(const MessageRef& message) {
    MutexLock lock(fMutex);
    uint32_t error = 0;
    if (!isAuthorizedForHealthAssessment(error))
        return replyError(*message, error);
    auto payload = dictionary(message->getObject());
    auto from = number(payload, kJXHealthAssessmentFromDateKey);
    auto to = number(payload, kJXHealthAssessmentToDateKey);
    if (!from || !to) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeError, 0,
                      "Programmer error: Wrong parameters were passed!");
        return replyError(*message, kJXErrorQueryFailed);
    }
    if (*from > *to)
        return replyError(*message, kJXErrorInvalidParameter);
    auto notifier = motionProxy<QJHealthAssessmentNotifierProtocol>("QJHealthAssessmentNotifier");
    if (!notifier)
        return replyError(*message, kJXErrorNotAvailable);
    notifier->queryParkinsonsResultsWithReply(*from, *to, [message](PVArrayRef records) {
        std::vector<PVTypeRef> dyskinetic, tremor;
        if (records)
            for (const PVTypeRef& item : *records) {
                auto record = dictionary(item);
                dyskinetic.push_back(dyskineticResult(record));
                tremor.push_back(tremorResult(record));
            }
        replyResult(*message, PVDictionary::create({{kJXDyskinesiaResultsKey, PVArray::create(dyskinetic)},
                                                    {kJXTremorResultsKey, PVArray::create(tremor)}}));
    });
}

void QJDaemonClient::handleMessageMovementDisorderLastProcessedDate(const MessageRef& message) {
    replyMovementDisorderDate(message, false);
}

void QJDaemonClient::handleMessageMovementDisorderMonitorKinesiasExpirationDate(const MessageRef& message) {
    replyMovementDisorderDate(message, true);
}

void QJDaemonClient::replyMovementDisorderDate(const MessageRef& message, bool kinesiasExpiration) {
    MutexLock lock(fMutex);
    uint32_t error = 0;
    if (!isAuthorizedForHealthAssessment(error))
        return replyError(*message, error);
    auto notifier = motionProxy<QJHealthAssessmentNotifierProtocol>("QJHealthAssessmentNotifier");
    if (!notifier)
        return replyError(*message, kJXErrorNotAvailable);
    const char* key = kinesiasExpiration ? kJXMovementDisorderMonitorKinesiasExpirationKey
                                         : kJXMovementDisorderLastProcessedKey;
    auto reply = [message, key](double time) { replyResult(*message, one(key, PVDate::create(time))); };
    if (kinesiasExpiration)
        notifier->fetchKinesiasExpirationTimeWithReply(reply);
    else
        notifier->fetchLastProcessedTimeWithReply(reply);
}

// ---- sensor recorder ----

bool QJDaemonClient::passSensorRecorderRules(const QJConnectionMessage& message, bool checkAuthorization,
                                             uint32_t entitlementCode, PVDictionaryRef& request,
                                             int32_t& dataType) {
    auto& m = const_cast<QJConnectionMessage&>(message);
    if (checkAuthorization && !isAuthorizedForSensorRecorder()) {
        replyConnectionError(m, kJXErrorNotAuthorized);
        return false;
    }
    if (!readRecorderDataType(m, request, dataType))
        return false;
    if (dataType != 0 && !hasActivityEntitlement()) {
        replyConnectionError(m, entitlementCode);
        return false;
    }
    return recorderAvailable(m, dataType);
}

std::shared_ptr<QJSensorRecorderNotifierProtocol>
QJDaemonClient::sensorRecorder(QJConnectionMessage& message) {
    auto recorder = motionProxy<QJSensorRecorderNotifierProtocol>("QJSensorRecorderNotifier");
    if (!recorder)
        replyConnectionError(message, kJXErrorNotAvailable);
    return recorder;
}

void QJDaemonClient::handleMessageSensorRecorderAuthorized(const MessageRef& message) {
    MutexLock lock(fMutex);
    replyResult(*message, one(kJXAuthorized, PVBoolean::create(isAuthorizedForSensorRecorder())));
}

void QJDaemonClient::handleMessageSensorRecorderSensorAvailable(const MessageRef& message) {
    MutexLock lock(fMutex);
    PVDictionaryRef request;
    int32_t type = 0;
    if (!passSensorRecorderRules(*message, false, kJXErrorNotAuthorized, request, type))
        return;
    replyResult(*message, one(kJXAvailable, PVBoolean::create(QJSensorRecorderIsAvailable(type))));
}

void QJDaemonClient::handleSensorRecorderMeta(const MessageRef& message, bool since) {
    MutexLock lock(fMutex);
    PVDictionaryRef request;
    int32_t type = 0;
    if (!passSensorRecorderRules(*message, true, kJXErrorNotAuthorized, request, type))
        return;
    auto identifier = integer(request, kJXSensorRecorderIdentifier);
    auto recorder = sensorRecorder(*message);
    if (!recorder)
        return;
    auto reply = [message](bool ok, PVDictionaryRef meta) {
        if (ok && meta)
            replyResult(*message, meta);
        else
            replyConnectionError(*message, kJXErrorInvalidParameter);
    };
    const uint64_t id = identifier ? uint64_t(*identifier) : 0;
    if (since)
        recorder->getMetaSinceIdWithReply(type, id, reply);
    else
        recorder->getMetaByIdWithReply(type, id, reply);
}

void QJDaemonClient::handleMessageSensorRecorderGetMetaByID(const MessageRef& message) {
    handleSensorRecorderMeta(message, false);
}

void QJDaemonClient::handleMessageSensorRecorderGetMetaSinceID(const MessageRef& message) {
    handleSensorRecorderMeta(message, true);
}

void QJDaemonClient::handleMessageSensorRecorderGetMetasByDateRange(const MessageRef& message) {
    MutexLock lock(fMutex);
    PVDictionaryRef request;
    int32_t type = 0;
    if (!passSensorRecorderRules(*message, true, kJXErrorNotAuthorized, request, type))
        return;
    const double start = number(request, kJXSensorRecorderStartTime).value_or(0);
    const double end = number(request, kJXSensorRecorderEndTime).value_or(0);
    if (!(start < end))
        return replyConnectionError(*message, kJXErrorInvalidParameter);
    auto recorder = sensorRecorder(*message);
    if (!recorder)
        return;
    recorder->getMetasByDateRangeWithReply(
        type, start, end, [message, start, end](bool ok, PVArrayRef metas) {
            if (!ok || !metas)
                return replyConnectionError(*message, kJXErrorInvalidParameter);
            QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeInfo, 3, "(%f, %f), %d records returned", start,
                          end, int(metas->count()));
            replyResult(*message, metas);
        });
}

int QJDaemonClient::makeSealedSensorRecorderBuffer(const PVDataRef& samples) {
    if (samples && samples->length() > kSensorRecorderBufferSize)
        return -1;
    const int fd = memfd_create("QJDaemonClient.SensorRecorderAccel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeError, 0, "mmap failure.  errno %d", errno);
        return -1;
    }
    const bool filled =
        ftruncate(fd, off_t(kSensorRecorderBufferSize)) == 0 &&
        (!samples || samples->length() == 0 || PVWriteAll(fd, samples->bytes(), samples->length()));
    // Sealed before anyone else holds it: from here on nobody can write, shrink or grow it.
    if (!filled || fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeError, 0, "mmap failure.  errno %d", errno);
        close(fd);
        return -1;
    }
    return fd;
}

void QJDaemonClient::handleMessageSensorRecorderGetDataByID(const MessageRef& message) {
    MutexLock lock(fMutex);
    PVDictionaryRef request;
    int32_t type = 0;
    if (!passSensorRecorderRules(*message, true, kJXErrorNotAuthorizedForData, request, type))
        return;
    const uint64_t identifier = uint64_t(integer(request, kJXSensorRecorderIdentifier).value_or(0));
    const uint64_t metaIdentifier = uint64_t(integer(request, kJXSensorRecorderMetaIdentifier).value_or(0));
    auto recorder = sensorRecorder(*message);
    if (!recorder)
        return;
    // Keeps the daemon alive until this request is answered.
    auto transaction = PVTransactionCreate("QJDaemonClient.SensorRecorderAccel");
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2, "Requesting id, %llu, meta id, %llu",
                  static_cast<unsigned long long>(identifier),
                  static_cast<unsigned long long>(metaIdentifier));
    recorder->getSensorDataWithReply(
        type, identifier, metaIdentifier, kSensorRecorderBufferSize,
        [message, transaction](bool ok, PVDataRef samples) {
            if (!ok)
                return replyConnectionError(*message, kJXErrorQueryFailed);
            const int fd = makeSealedSensorRecorderBuffer(samples);
            if (fd < 0) {
                QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeError, 0,
                              "Did not successfully allocate buffer for sensor recorder.  "
                              "Returning JXErrorNotAvailable");
                return replyConnectionError(*message, kJXErrorNotAvailable);
            }
            OwnedDescriptor owned(fd);
            message->sendReplyWithFileDescriptor(
                message->name(),
                one(kJXSensorRecorderDataLength, PVNumber::createUInt64(samples ? samples->length() : 0)),
                fd);
        });
}

void QJDaemonClient::handleMessageSensorRecorderRecordFor(const MessageRef& message) {
    MutexLock lock(fMutex);
    PVDictionaryRef request;
    int32_t type = 0;
    if (!passSensorRecorderRules(*message, true, kJXErrorNotAuthorized, request, type))
        return;
    const double duration = number(request, kJXSensorRecorderDuration).value_or(0);
    if (auto recorder = motionProxy<QJSensorRecorderNotifierProtocol>("QJSensorRecorderNotifier"))
        recorder->recordSensorData(type, duration);
    replyResult(*message, PVDictionary::create({}));
}

bool QJDaemonClient::passMotionEntitledRecorderRequest(const QJConnectionMessage& message,
                                                       PVDictionaryRef& request, int32_t& type) {
    auto& m = const_cast<QJConnectionMessage&>(message);
    if (!hasActivityEntitlement()) {
        replyConnectionError(m, kJXErrorNotAuthorized);
        return false;
    }
    return readRecorderDataType(m, request, type) && recorderAvailable(m, type);
}

void QJDaemonClient::handleMessageSensorRecorderWriteSensorDataToFileByDateRange(const MessageRef& message) {
    MutexLock lock(fMutex);
    PVDictionaryRef request;
    int32_t type = 0;
    if (!passMotionEntitledRecorderRequest(*message, request, type))
        return;
    const double start = number(request, kJXSensorRecorderStartTime).value_or(0);
    const double end = number(request, kJXSensorRecorderEndTime).value_or(0);
    auto file = std::make_shared<OwnedDescriptor>(dumpDestinationOf(*message, fName.displayName()));
    if (!(start < end) || file->fd < 0)
        return replyConnectionError(*message, kJXErrorInvalidParameter);
    auto recorder = sensorRecorder(*message);
    if (!recorder)
        return;
    recorder->writeSensorRecordDataToFileWithReply(type, file->fd, start, end, [message, file](bool ok) {
        if (ok)
            replyResult(*message, PVBoolean::create(true));
        else
            replyConnectionError(*message, kJXErrorInvalidParameter);
    });
}

void QJDaemonClient::handleMessageSensorRecorderSetSensorSampleRate(const MessageRef& message) {
    MutexLock lock(fMutex);
    PVDictionaryRef request;
    int32_t type = 0;
    if (!passMotionEntitledRecorderRequest(*message, request, type))
        return;
    auto rate = integer(request, kJXSensorRecorderRate);
    if (!rate || *rate < INT32_MIN || *rate > INT32_MAX)
        return replyConnectionError(*message, kJXErrorQueryFailed);
    auto recorder = sensorRecorder(*message);
    if (!recorder)
        return;
    recorder->setSensorSampleRateWithReply(type, int32_t(*rate), [message](bool ok) {
        if (ok)
            replyResult(*message, PVBoolean::create(true));
        else
            replyConnectionError(*message, kJXErrorInvalidParameter);
    });
}

void QJDaemonClient::handleMessageWriteDbToFile(const MessageRef& message) {
    MutexLock lock(fMutex);
    if (!hasActivityEntitlement()) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                      "Client %{public}s does not have appropriate motion entitlement.",
                      fName.displayName().c_str());
        return replyConnectionError(*message, kJXErrorNotAuthorized);
    }
    auto payload = dictionary(message->getObject());
    const int64_t databaseType = integer(payload, kJXDatabaseType).value_or(0);
    const char* service = databaseType != 0 ? "QJCompassDatabase" : "QJGyroCalibrationDatabase";
    auto database = motionProxy<QJCalibrationDatabaseProtocol>(service);
    if (!database)
        return replyError(*message, kJXErrorNotAvailable);
    auto destination = std::make_shared<OwnedDescriptor>(dumpDestinationOf(*message, fName.displayName()));
    database->dumpDatabaseWithReply("fatEgg", [message, destination](std::string path) {
        if (path.empty())
            return replyError(*message, kJXErrorNotAvailable);
        uint64_t copied = 0;
        {
            OwnedDescriptor source(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (source.fd >= 0 && destination->fd >= 0)
                copied = copyData(source.fd, destination->fd);
        }
        unlink(path.c_str());
        replyResult(*message, PVDictionary::create({{kJXReturnCode, PVBoolean::create(copied != 0)},
                                                    {kJXFileSize, PVNumber::createUInt64(copied)}}));
    });
}

// ---- micro-location ----

void QJDaemonClient::handleMessageRequestCurrentMicroLocation(const MessageRef&) {
    MutexLock lock(fMutex);
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Received Current MicroLocation request from client '%{public}s'\n",
                  fName.displayName().c_str());
    if (!isEntitledForMicroLocations())
        return;
    // The device answers whether it has micro-location (as for micro-location subscriptions); the
    // notifier must also be there to ask.
    auto notifier = QJPlatformInfo::isMicroLocationSupported() &&
                            isServiceEnabledForMotion("QJMicroLocationNotifier")
                        ? motionProxy<QJMicroLocationNotifierProtocol>("QJMicroLocationNotifier")
                        : nullptr;
    if (!notifier) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "MicroLocations are not available on this platform. %{public}s",
                      QJCommonCopySystemVersionString().c_str());
        return;
    }
    notifier->requestCurrentMicroLocationForClient(fName.displayName());
}

// ---- the table's handler names ----

void QJDaemonClient::addMotionHandlerMethods(std::map<std::string, HandlerMethod>& m) {
    using C = QJDaemonClient;
    m["handleMessageFitnessMachineData"] = &C::handleMessageFitnessMachineData;
    m["handleMessageHasRunMiniCal"] = &C::handleMessageHasRunMiniCal;
    m["handleMessageStartMiniCal"] = &C::handleMessageStartMiniCal;
    m["handleMessageSetUrgentCalFlag"] = &C::handleMessageSetUrgentCalFlag;
    m["handleMessageMarigoldData"] = &C::handleMessageMarigoldData;
    m["handleMessageHealthAssessmentRecordTypeForDurationKey"] =
        &C::handleMessageHealthAssessmentRecordTypeForDurationKey;
    m["handleMessageHealthAssessmentParkinsonsResultQuery"] =
        &C::handleMessageHealthAssessmentParkinsonsResultQuery;
    m["handleMessageMovementDisorderLastProcessedDate"] = &C::handleMessageMovementDisorderLastProcessedDate;
    m["handleMessageMovementDisorderMonitorKinesiasExpirationDate"] =
        &C::handleMessageMovementDisorderMonitorKinesiasExpirationDate;
    m["handleMessageSensorRecorderAuthorized"] = &C::handleMessageSensorRecorderAuthorized;
    m["handleMessageSensorRecorderSensorAvailable"] = &C::handleMessageSensorRecorderSensorAvailable;
    m["handleMessageSensorRecorderGetMetaByID"] = &C::handleMessageSensorRecorderGetMetaByID;
    m["handleMessageSensorRecorderGetMetaSinceID"] = &C::handleMessageSensorRecorderGetMetaSinceID;
    m["handleMessageSensorRecorderGetMetasByDateRange"] = &C::handleMessageSensorRecorderGetMetasByDateRange;
    m["handleMessageSensorRecorderGetDataByID"] = &C::handleMessageSensorRecorderGetDataByID;
    m["handleMessageSensorRecorderRecordFor"] = &C::handleMessageSensorRecorderRecordFor;
    m["handleMessageSensorRecorderWriteSensorDataToFileByDateRange"] =
        &C::handleMessageSensorRecorderWriteSensorDataToFileByDateRange;
    m["handleMessageSensorRecorderSetSensorSampleRate"] = &C::handleMessageSensorRecorderSetSensorSampleRate;
    m["handleMessageWriteDbToFile"] = &C::handleMessageWriteDbToFile;
    m["handleMessageRequestCurrentMicroLocation"] = &C::handleMessageRequestCurrentMicroLocation;
}
