#include "Daemon/Motion/SensorRecorder/QJSensorRecorderNotifierAdapter.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <atomic>
#include <mutex>

QJSensorRecorderNotifierAdapter::QJSensorRecorderNotifierAdapter()
    : QJIntersiloService(&QJSensorRecorderNotifierProtocol::protocolDescriptor(),
                         &QJMotionSideClientProtocol::protocolDescriptor()) {}

QJSensorRecorderNotifierAdapter::~QJSensorRecorderNotifierAdapter() {
    // The notifier's mutex is bound to its silo, and services may go on another thread at exit.
    if (fNotifier) {
        QJSiloRef silo = fNotifier->universe()->silo();
        silo->async([notifier = std::move(fNotifier)] {});
    }
}

bool QJSensorRecorderNotifierAdapter::isSupported() {
    return true;
}

bool QJSensorRecorderNotifierAdapter::isSupportedForType(int32_t type) {
    static const bool supported = QJSensorRecorderIsAvailable(type);
    return supported;
}

QJSiloRef QJSensorRecorderNotifierAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJSensorRecorderNotifierSilo");
    return silo;
}

void QJSensorRecorderNotifierAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSensorRecorderNotifierAdapter::registerServiceClass() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJSensorRecorderNotifierAdapter>(QJSensorRecorderNotifier_Type::kServiceName);
    });
}

void QJSensorRecorderNotifierAdapter::beginService() {
    if (!fNotifier)
        fNotifier = std::make_shared<QJSensorRecorderNotifier>(universe(), false);
    PV_ASSERT_MSG(nullptr != fNotifier, "__null != self.notifier");
}

void QJSensorRecorderNotifierAdapter::endService() {
    if (fNotifier)
        fNotifier->shutdown();
}

PVDictionaryRef QJSensorRecorderNotifierAdapter::dictionaryOf(const QJSensorRecorderSensorMeta& m) {
    return PVDictionary::create({{"dataType", PVNumber::createSInt32(m.dataType)},
                                 {"identifier", PVNumber::createUInt64(m.identifier)},
                                 {"startTime", PVNumber::createDouble(m.startTime)},
                                 {"timestamp", PVNumber::createUInt64(m.timestamp)},
                                 {"dataIdentifier", PVNumber::createUInt64(m.dataIdentifier)},
                                 {"offset", PVNumber::createUInt64(m.offset)},
                                 {"dataSize", PVNumber::createUInt64(m.dataSize)}});
}

void QJSensorRecorderNotifierAdapter::getMetaByIdWithReply(int32_t dataType, uint64_t identifier,
                                                           QJReply<void(bool, PVDictionaryRef)> reply) {
    QJSensorRecorderSensorMeta meta;
    const bool ok = fNotifier && fNotifier->getSensorRecordMeta(uint32_t(dataType), identifier, &meta);
    reply(ok, ok ? dictionaryOf(meta) : nullptr);
}

void QJSensorRecorderNotifierAdapter::getMetaSinceIdWithReply(int32_t dataType, uint64_t identifier,
                                                              QJReply<void(bool, PVDictionaryRef)> reply) {
    QJSensorRecorderSensorMeta meta;
    const bool ok = fNotifier && fNotifier->getSensorRecordMetaSinceId(uint32_t(dataType), identifier, &meta);
    reply(ok, ok ? dictionaryOf(meta) : nullptr);
}

void QJSensorRecorderNotifierAdapter::getMetasByDateRangeWithReply(int32_t dataType, double start, double end,
                                                                   QJReply<void(bool, PVArrayRef)> reply) {
    std::vector<QJSensorRecorderSensorMeta> metas;
    const bool ok = fNotifier && fNotifier->getSensorRecordMetaIds(uint32_t(dataType), start, end, metas);
    std::vector<PVTypeRef> out;
    out.reserve(metas.size());
    for (const auto& m : metas)
        out.push_back(dictionaryOf(m));
    reply(ok, ok ? PVArray::create(std::move(out)) : nullptr);
}

void QJSensorRecorderNotifierAdapter::getSensorDataWithReply(int32_t dataType, uint64_t identifier,
                                                             uint64_t metaIdentifier, uint64_t capacity,
                                                             QJReply<void(bool, PVDataRef)> reply) {
    const uint32_t size = uint32_t(std::min<uint64_t>(capacity, QJSensorRecorderNotifier::kBufferSize));
    std::vector<uint8_t> buffer(size);
    QJSensorRecorderSensorData data{identifier, buffer.data(), size};
    const bool ok = fNotifier && fNotifier->getSensorRecordData(uint32_t(dataType), data, metaIdentifier);
    if (!ok)
        return reply(false, nullptr);
    buffer.resize(std::min<uint32_t>(data.length, size));
    reply(true, PVData::create(std::move(buffer)));
}

void QJSensorRecorderNotifierAdapter::recordSensorData(int32_t dataType, double duration) {
    if (fNotifier && dataType >= 0)
        fNotifier->recordSensorDataFor(uint32_t(dataType), duration);
}

void QJSensorRecorderNotifierAdapter::setSensorSampleRateWithReply(int32_t dataType, int32_t rate,
                                                                   QJReply<void(bool)> reply) {
    // A negative rate is no rate: refused as one above the maximum.
    const uint32_t asked = rate < 0 ? UINT32_MAX : uint32_t(rate);
    reply(fNotifier && dataType >= 0 && fNotifier->setSensorSampleRate(uint32_t(dataType), asked));
}

void QJSensorRecorderNotifierAdapter::writeSensorRecordDataToFileWithReply(int32_t dataType, int32_t fileDescriptor,
                                                                           double start, double end,
                                                                           QJReply<void(bool)> reply) {
    reply(fNotifier && dataType >= 0 &&
          fNotifier->writeSensorRecordDataToFile(uint32_t(dataType), fileDescriptor, start, end));
}
