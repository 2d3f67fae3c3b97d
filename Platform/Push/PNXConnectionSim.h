#pragma once
// Simulation controls of the push-notification service (namespace pvsim::Push): tests decide whether
// connections can be made and when the service connects; every change reaches each live connection's
// delegate on its scheduled run loop. Any thread.
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pvsim::Push {
// Creations succeed, the service is disconnected.
void reset();
void setCreationFails(bool fails);
// The service's connected state; a change is told to every scheduled connection with a delegate.
void setConnected(bool connected);
bool connected();
void deliverPublicToken(const std::vector<uint8_t>& token);
void deliverMessage(const std::string& topic, const PVDictionaryRef& userInfo);
// Connections alive now.
size_t liveConnections();
} // namespace pvsim::Push
