#pragma once
// QJSensorRecorderNotifierAdapter: the service object of "QJSensorRecorderNotifier" on
// "QJSensorRecorderNotifierSilo". It makes the recorder once, on its first beginService, and answers the
// sessions' sensor-recorder requests on the silo: metas as dictionaries of their fields ("dataType",
// "identifier", "startTime", "timestamp", "dataIdentifier", "offset", "dataSize"), data containers as
// bytes (at most the capacity the session gives, itself at most the recorder's 147456-byte buffer).
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderNotifier.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class QJSensorRecorderNotifierAdapter : public QJIntersiloService,
                                        public virtual QJSensorRecorderNotifierProtocol {
public:
    QJSensorRecorderNotifierAdapter();
    ~QJSensorRecorderNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    // The answer of the first call, for every later one.
    static bool isSupportedForType(int32_t type);

    void beginService() override;
    void endService() override;
    QJSensorRecorderNotifier* adaptee() const { return fNotifier.get(); }

    void getMetaByIdWithReply(int32_t dataType, uint64_t identifier,
                              QJReply<void(bool, PVDictionaryRef)> reply) override;
    void getMetaSinceIdWithReply(int32_t dataType, uint64_t identifier,
                                 QJReply<void(bool, PVDictionaryRef)> reply) override;
    void getMetasByDateRangeWithReply(int32_t dataType, double start, double end,
                                      QJReply<void(bool, PVArrayRef)> reply) override;
    void getSensorDataWithReply(int32_t dataType, uint64_t identifier, uint64_t metaIdentifier, uint64_t capacity,
                                QJReply<void(bool, PVDataRef)> reply) override;
    void recordSensorData(int32_t dataType, double duration) override;
    void setSensorSampleRateWithReply(int32_t dataType, int32_t rate, QJReply<void(bool)> reply) override;
    void writeSensorRecordDataToFileWithReply(int32_t dataType, int32_t fileDescriptor, double start, double end,
                                              QJReply<void(bool)> reply) override;

    static PVDictionaryRef dictionaryOf(const QJSensorRecorderSensorMeta& meta);

private:
    std::shared_ptr<QJSensorRecorderNotifier> fNotifier;
};
