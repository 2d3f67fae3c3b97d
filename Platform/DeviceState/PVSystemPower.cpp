/*
 * Delivers simulated sleep and wake messages: send queues one block for each registration on its
 * own run loop, and allowPowerChange records the notification id a receiver hands back.
 * Registrations, counters and recorded ids share one mutex, which is released before a callback
 * runs.
 */
#include "Platform/DeviceState/PVSystemPower.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"

#include <map>
#include <memory>
#include <mutex>

namespace {

struct Registration {
    PVRunLoopRef runLoop;
    PVRunLoopMode mode;
    std::shared_ptr<PVSystemPowerCallback> callback;
};

struct State {
    std::mutex mutex;
    std::map<PVSystemPowerConnection, Registration> registrations;
    // Starts at 1 since 0 stands for a failed registration.
    PVSystemPowerConnection nextConnection = 1;
    intptr_t nextNotification = 1;
    std::vector<intptr_t> acknowledged;
    bool registrationFails = false;
};

State& state() {
    static State* s = new State; // reached from any thread until the process ends
    return *s;
}

} // namespace

namespace PVSystemPower {

PVSystemPowerConnection registerForSystemPower(const PVRunLoopRef& runLoop, const PVRunLoopMode& mode,
                                               PVSystemPowerCallback callback) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.registrationFails || !runLoop || !callback)
        return 0;
    PVSystemPowerConnection connection = s.nextConnection++;
    s.registrations[connection] =
        Registration{runLoop, mode, std::make_shared<PVSystemPowerCallback>(std::move(callback))};
    return connection;
}

void deregister(PVSystemPowerConnection connection) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.registrations.erase(connection);
}

bool allowPowerChange(PVSystemPowerConnection connection, intptr_t notificationID) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Only the connection is checked. The id is recorded as given, so repeated acknowledgements
    // appear repeatedly.
    if (!s.registrations.count(connection))
        return false;
    s.acknowledged.push_back(notificationID);
    return true;
}

} // namespace PVSystemPower

namespace pvsim::SystemPower {

intptr_t send(uint32_t messageType) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // One id serves all registrations of this send: two receivers that both acknowledge id 5 leave
    // 5 in the record twice. An id is used up and returned even when nobody is registered.
    const intptr_t id = s.nextNotification++;
    for (auto& [connection, registration] : s.registrations) {
        // The registration may be gone when the loop comes to it: it then hears nothing.
        registration.runLoop->performBlock(
            registration.mode,
            [connection = connection, weak = std::weak_ptr(registration.callback), messageType, id] {
                {
                    State& st = state();
                    std::lock_guard again(st.mutex);
                    if (!st.registrations.count(connection))
                        return;
                }
                // Called without the mutex, because a receiver normally answers with
                // allowPowerChange, which locks it.
                if (auto callback = weak.lock())
                    (*callback)(messageType, id);
            });
    }
    return id;
}

std::vector<intptr_t> acknowledgements() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.acknowledged;
}

void setRegistrationFails(bool fails) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.registrationFails = fails;
}

// Registrations survive and both counters run on, so ids handed out earlier are not issued again.
void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.acknowledged.clear();
    s.registrationFails = false;
}

} // namespace pvsim::SystemPower
