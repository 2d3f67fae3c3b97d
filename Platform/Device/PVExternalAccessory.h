#pragma once
// The platform's description of a connected external accessory (a location accessory, for example), as
// the accessory framework reports it at connection. A plain value; any thread.
#include <string>

struct PVExternalAccessory {
    std::string name;
    std::string manufacturer;
    std::string modelNumber;
    std::string firmwareRevision;
    std::string serialNumber; // private
    bool operator==(const PVExternalAccessory&) const = default;
};
