#pragma once
// What the motion-state tests share: a record of what a client heard, and its callback.
#include "Daemon/Shared/Context/QJMotionState_Type.h"

#include <vector>

namespace qjmotionstatetest {

struct Heard {
    int notification;
    QJMotionActivity activity;
};

inline void onHeard(int, const QJMotionState_Type::Notification& n,
                    const QJMotionState_Type::NotificationData& data, void* context) {
    static_cast<std::vector<Heard>*>(context)->push_back({n, data});
}

} // namespace qjmotionstatetest
