#pragma once
// The audio-route controller's one question the daemon asks: whether an application has the
// long-form-video route-sharing policy. There is no audio route here: no application has it unless the
// simulation (pvsim::AudioRoute) or a test says so. Any thread.
#include <string>

namespace PVAudioRoute {
bool hasLongFormVideoRouteSharingPolicy(const std::string& bundleIdentifier);
} // namespace PVAudioRoute

namespace pvsim {
namespace AudioRoute {
// Gives the application the policy, or takes it away.
void setLongFormVideoRouteSharingPolicy(const std::string& bundleIdentifier, bool has);
// No application has the policy.
void reset();
} // namespace AudioRoute
} // namespace pvsim
