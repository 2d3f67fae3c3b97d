#pragma once
// The context store, as far as the daemon asks it: whether a user context exists, and the list of
// services (bundle identifiers) that appear in the foreground, which a workout adds the motion
// framework to. Simulated: no user context and an empty list until a test says otherwise; nothing real is
// touched. Any thread.
#include <string>
#include <vector>

namespace PVContextStore {
bool hasUserContext();
// Adds the identifier once; false when it was listed already.
bool addForegroundService(const std::string& identifier);
// False when it was not listed.
bool removeForegroundService(const std::string& identifier);
std::vector<std::string> foregroundServices();

// Tests: the user context, and an empty list.
void setUserContextForTesting(bool exists);
void resetForTesting();
} // namespace PVContextStore
