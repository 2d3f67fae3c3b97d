#pragma once
// Carrying a peer's log budget (PVLogPeerScope) to the work its event starts elsewhere: a queued block, a
// timer armed to fire soon, a run-loop source signalled, a block performed on a run loop. A subscription
// reaches the location controller, the providers and the Wi-Fi logic through every one of these, and each
// line it makes there is the peer's.
#include "Platform/Log/PVLog.h"

#include <optional>

// How many such hops from the peer's event its work is followed: a subscription's way through the
// services takes about ten; work started further on is the daemon's own.
constexpr int kPVLogPeerCarriedHops = 16;
// A timer armed for the peer carries it to its first firing when that comes within this many
// nanoseconds of the arming (a delay of 0, the coalescing of a burst); a timer for later is the daemon's.
constexpr uint64_t kPVLogPeerCarriedDelayNs = 1'000'000'000ull;

// The peer the calling thread works for, one hop further; none outside every scope or past the hops.
std::optional<PVLogPeer> PVLogPeerForNextHop();

// Runs work inside the given peer's scope, or as it is when there is none.
template <typename Work> void PVLogRunForPeer(const std::optional<PVLogPeer>& peer, Work&& work) {
    if (!peer) {
        work();
        return;
    }
    PVLogPeerScope scope(*peer);
    work();
}
