#pragma once
// The GNSS controller's send-to-device callback, as the components it owns receive it: runs a command on
// the GNSS device and says whether the device could take it. Called on the controller's silo.
#include <functional>

class QJGnssDeviceFacade;

using QJGnssDeviceCommand = std::function<void(QJGnssDeviceFacade&)>;
using QJSetCommandToExecute = std::function<bool(QJGnssDeviceCommand)>;
