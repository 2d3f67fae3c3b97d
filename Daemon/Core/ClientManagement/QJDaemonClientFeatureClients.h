#pragma once
// The notifier clients of the services a session runs itself (peer ranging, micro-location, the vehicle
// streams and the calibration streams), made on first use on the session's silo and released at
// shutdown.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifier_Type.h"
#include "Daemon/Shared/Bluetooth/QJPeerRanging_Type.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include <memory>

struct QJDaemonClient::FeatureClients {
    std::unique_ptr<QJPeerRangingNotifier_Type::Client> peerRanging;
    std::unique_ptr<QJMicroLocationNotifier_Type::Client> microLocation;
    // The location controller's client (vehicle speed and heading).
    std::unique_ptr<QJLocationProvider_Type::Client> locationController;
    std::unique_ptr<QJGeomagneticModelProvider_Type::Client> gmm;
    std::unique_ptr<QJPressureBias_Type::Client> pressureBias;
    // Whether the session is a client of the gyro bias estimator.
    bool gyroBiasClient = false;
};
