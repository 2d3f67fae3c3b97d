#pragma once
// QJSensorCalibrationControllerAdapter: the service "QJSensorCalibrationController" on its silo
// "QJSensorCalibrationControllerSilo", supported with motion capability bit 9. It adopts the process-wide
// controller as its notifier and forwards the client sessions' start and urgent-flag requests to it.
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Motion/SensorCalibration/QJSensorCalibrationControllerProtocol.h"

#include <memory>

class QJSensorCalibrationController;

class QJSensorCalibrationControllerAdapter : public QJNotifierServiceAdapter,
                                             public virtual QJSensorCalibrationControllerNotifierProtocol {
public:
    static constexpr unsigned kCapabilityBit = 9;

    QJSensorCalibrationControllerAdapter();

    static QJSiloRef getSilo();
    static bool isSupported();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }

    void beginService() override;
    void endService() override;

    void startMiniCalibration(bool userInitiated) override;
    void setUrgentCalFlag(bool flag) override;

private:
    std::shared_ptr<QJSensorCalibrationController> fController;
};

// Registers the adapter's class with the vendor's registry; idempotent.
void QJSensorCalibrationControllerRegisterService();
