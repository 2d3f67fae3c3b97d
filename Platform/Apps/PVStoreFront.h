#pragma once
// The application store's store front of the device: an identifier such as "143441-1,29" (the country's
// number, then the store's options), or none, and a named notification (PVNotify) posted whenever it
// changes. On this platform the simulation sets it (pvsim::StoreFront); nothing is set at start. Any
// thread.
#include <optional>
#include <string>

namespace PVStoreFront {
constexpr const char* kChangedNotification = "com.veltrix.storefront.changed";
std::optional<std::string> copyIdentifier();
} // namespace PVStoreFront

namespace pvsim::StoreFront {
// Sets the identifier (none: no store front) and posts the change notification.
void setIdentifier(const std::optional<std::string>& identifier);
} // namespace pvsim::StoreFront
