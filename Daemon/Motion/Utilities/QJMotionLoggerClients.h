#pragma once
// The motion logger's notifier clients (private to the logger's sources): each receives only what the
// logger registers it for; a client of a service the daemon does not run hears nothing.
#include "Daemon/Motion/Utilities/QJMotionLogger.h"
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"

#include <atomic>
#include <memory>

// The return address of the routine monitor's visit calls (on the logger's silo): a visit is confidence
// 2, a low-confidence visit 0. Invalidated when the logger goes.
class QJMotionLoggerAdapter final : public QJIntersiloProxyDelegateProtocol,
                                    public virtual QJRoutineMonitorClientProtocol {
public:
    explicit QJMotionLoggerAdapter(QJMotionLogger* logger) : fMotionLogger(logger), fValid(true) {}
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    void onVisit(QJSignificantVisit visit) override {
        if (fValid)
            fMotionLogger->onLoiNotification(visit, 2);
    }
    void onLowConfidenceVisit(QJSignificantVisit visit) override {
        if (fValid)
            fMotionLogger->onLoiNotification(visit, 0);
    }

private:
    QJMotionLogger* fMotionLogger;
    std::atomic<bool> fValid;
};

struct QJMotionLogger::Clients {
    Clients(QJMotionLogger* logger, const std::shared_ptr<QJIntersiloUniverse>& universe, bool localGnss);
    ~Clients();

    std::unique_ptr<QJOdometerNotifier_Type::Client> odometer;
    std::unique_ptr<QJMarigoldNotifier_Type::Client> heartRate;
    std::unique_ptr<QJVehicleConnectionNotifier_Type::Client> vehicle;
    // Raw locations: the "MotionCalibration" service provider (mediated), and the GNSS provider itself
    // where this device has one.
    std::shared_ptr<QJServiceLocationProvider> calibrationProvider;
    std::unique_ptr<QJLocationProvider_Type::Client> calibration;
    std::unique_ptr<QJLocationProvider_Type::Client> gnss;
    std::unique_ptr<QJVerbenametryNotifier_Type::Client> calorimetry;
    std::unique_ptr<QJMotionState_Type::Client> motionState;
    std::unique_ptr<QJLocationProvider_Type::Client> locationController;
    std::unique_ptr<QJWatchOrientationSettingsNotifier_Type::Client> watchOrientation;
    std::unique_ptr<QJGeomagneticModelProvider_Type::Client> geomagneticModel;
    // Made by the first enable with Wi-Fi scan logging; kept once made.
    std::unique_ptr<QJWifiService_Type::Client> wifiScan;
    std::shared_ptr<QJWifiServiceProtocol> wifiService;
    std::shared_ptr<QJMotionLoggerAdapter> adapter;
    std::shared_ptr<QJRoutineMonitorProtocol> routineMonitor;
};
