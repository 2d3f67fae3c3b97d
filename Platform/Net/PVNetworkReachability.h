#pragma once
// Network reachability: whether data can reach the network now, and over which kind of link. A
// reachability object answers the current flags and, once given a callback and a queue, calls the
// callback on that queue with the new flags whenever they change. On this platform the state is
// simulated (pvsim::Reachability in PVNetSim.h): it starts reachable over Wi-Fi, and tests or the
// scenario player change it. Any thread may use an object; callbacks run on the queue it was given.
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Dispatch/PVFunction.h"

#include <cstdint>
#include <memory>

using PVNetworkReachabilityFlags = uint32_t;
enum : uint32_t {
    kPVNetworkReachabilityFlagsTransientConnection = 1u << 0,
    kPVNetworkReachabilityFlagsReachable = 1u << 1,
    kPVNetworkReachabilityFlagsConnectionRequired = 1u << 2,
    // Reachable over the cellular radio (no Wi-Fi path).
    kPVNetworkReachabilityFlagsIsWWAN = 1u << 18,
};

class PVNetworkReachability {
public:
    using Callback = PVFunction<void(PVNetworkReachabilityFlags flags)>;

    // Reachability of the default route (where a download would go); null when it cannot be made.
    static std::shared_ptr<PVNetworkReachability> createForDefaultRoute();
    ~PVNetworkReachability();
    PVNetworkReachability(const PVNetworkReachability&) = delete;
    PVNetworkReachability& operator=(const PVNetworkReachability&) = delete;

    // The current flags; always answers on this platform.
    bool getFlags(PVNetworkReachabilityFlags& flags) const;
    // Replaces the callback (null: none).
    void setCallback(Callback callback);
    // Schedules change callbacks on queue (null: unscheduled). After unscheduling, or once the object is
    // gone, no callback starts.
    void setDispatchQueue(PVDispatchQueueRef queue);

    struct Impl;

private:
    PVNetworkReachability();
    std::shared_ptr<Impl> fImpl;
};

// Whether the flags let data through, and whether only over the cellular radio.
inline bool PVNetworkReachabilityIsReachable(PVNetworkReachabilityFlags flags) {
    return (flags & kPVNetworkReachabilityFlagsReachable) &&
           !(flags & kPVNetworkReachabilityFlagsConnectionRequired);
}
inline bool PVNetworkReachabilityIsCellularOnly(PVNetworkReachabilityFlags flags) {
    return PVNetworkReachabilityIsReachable(flags) && (flags & kPVNetworkReachabilityFlagsIsWWAN);
}
