#pragma once
// The vehicle connection notifier ("QJVehicleConnectionNotifier") as client sessions ask it: the most
// recent vehicle connection and the most recent stretch in a vehicle. It comes with the context
// monitors; until then the vendor has no class for the name and the questions get no answer.
#include <string>

struct QJVehicleConnectionRecord {
    double startTime = 0; // absolute time; 0 or less: none seen
    double endTime = 0;
    std::string deviceId;
};

struct QJVehicleInterval {
    double startTime = 0; // 0 or less: none seen
    double endTime = 0;
};

constexpr const char* kQJVehicleConnectionNotifierServiceName = "QJVehicleConnectionNotifier";
