#pragma once
// The technologies a subscription asks the client manager to make sure are enabled
// (ensureTechnologyEnabled).
#include <cstdint>

enum QJClientManagerTechnology : int32_t {
    kQJClientManagerTechnologyWifi = 0,
    kQJClientManagerTechnologyBluetooth = 1,
};
