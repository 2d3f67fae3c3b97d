#pragma once
// The platform privacy service's one question the daemon asks: whether the user has overridden (taken
// away) a service's access, here the motion and fitness service. Nothing is overridden unless the
// simulation (pvsim::PrivacyAccess) or a test says so; the query can be made to fail. Every change posts
// kAccessChangedNotification (PVNotify). Any thread.
#include <string>

namespace PVPrivacyAccess {
constexpr const char* kAccessChangedNotification = "com.veltrix.privacy.accessChanged";
constexpr const char* kServiceMotion = "kPVPrivacyServiceMotion";

// False when the service could not be asked (overridden is then left alone); otherwise true with
// overridden set.
bool copyOverride(const std::string& service, bool& overridden);
} // namespace PVPrivacyAccess

namespace pvsim {
namespace PrivacyAccess {
// Takes the service's access away (overridden) or gives it back, and posts the change.
void setOverride(const std::string& service, bool overridden);
// Makes the query fail (or succeed again), and posts the change.
void setQueryFails(bool fails);
// Nothing overridden, queries succeed; posts nothing.
void reset();
} // namespace PrivacyAccess
} // namespace pvsim
