/*
 * Records what a client's callback receives, kind and payload together, in order of arrival. A
 * test passes the static callback and the record's address when it creates a client, so the record
 * must stay alive while callbacks can still arrive. One mutex guards the list against a callback
 * running while the test reads.
 */
#pragma once
// What the beacon provider's tests share: a record of the notifications a client heard.
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProvider_Type.h"

#include <mutex>
#include <utility>
#include <vector>

namespace qjbeacontest {

struct Heard {
    using Notification = QJBTLEBeaconProvider_Type::Notification;
    using NotificationData = QJBTLEBeaconProvider_Type::NotificationData;

    std::mutex mutex;
    std::vector<std::pair<Notification, NotificationData>> items;

    // Hands out copies, so the result stays usable while further notifications arrive.
    std::vector<NotificationData> of(Notification n) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<NotificationData> out;
        for (const auto& item : items)
            if (item.first == n)
                out.push_back(item.second);
        return out;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return items.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        items.clear();
    }
    // The client callback; context is a Heard.
    static void on(int, const Notification& n, const NotificationData& data, void* context) {
        auto* heard = static_cast<Heard*>(context);
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->items.push_back({n, data});
    }
};

} // namespace qjbeacontest
