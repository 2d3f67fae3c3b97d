#pragma once
// What a notifier client of a location provider heard, for the provider tests of this folder.
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

#include <vector>

namespace providertest {

struct Heard {
    std::vector<int> kinds;
    std::vector<QJLocationProvider_Type::NotificationData> data;
};

inline void onProvider(int, const QJLocationProvider_Type::Notification& n,
                       const QJLocationProvider_Type::NotificationData& data, void* context) {
    static_cast<Heard*>(context)->kinds.push_back(n);
    static_cast<Heard*>(context)->data.push_back(data);
}

} // namespace providertest
