#pragma once
// General-interest messages of device registry entries: a driver's entry (for example the baseband's
// "VeltrixBaseband") posts a message type and an argument; every interest on that entry is called with
// them on its run loop, in its mode. An interest ends when its handle is released. Nothing here reaches a
// driver: the simulation posts the messages (pvsim::Registry). Any thread.
#include "Platform/Device/PVDevice.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace PVRegistry {

using InterestHandler = std::function<void(uint32_t messageType, void* argument)>;
class Interest;
using InterestRef = std::shared_ptr<Interest>;

// Null (nothing added) without an entry, a run loop or a handler.
InterestRef addGeneralInterest(const PVRegistryEntryRef& entry, const PVRunLoopRef& runLoop,
                               const PVRunLoopMode& mode, InterestHandler handler);

} // namespace PVRegistry

namespace pvsim::Registry {
// Posts a general-interest message on the entry named; answers how many interests it was queued for.
size_t postMessage(std::string_view entryName, uint32_t messageType, void* argument = nullptr);
// The baseband driver's reset message (its vendor-specific message 0).
constexpr uint32_t kBasebandResetMessage = 0xE3FF8000u;
// Drops every interest.
void reset();
} // namespace pvsim::Registry
