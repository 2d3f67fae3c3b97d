#pragma once
// The platform's user-activity service, as far as the daemon uses it: the suggested-action nudges
// (registrations by type and options whose handler runs on a thread of the service when the system nudges
// that type), the current activity (one activity at a time is current; invalidating it ends it), and the
// distributed notice that the user continued an activity into the store application, with the
// continued application's store item identifier under kContinuedItemIdentifierKey when known. On this
// platform the simulation nudges and posts (pvsim::UserActivity). Any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVFunction.h"

#include <cstdint>
#include <memory>
#include <string>

namespace PVUserActivity {
constexpr int32_t kSuggestedActionTypeApplication = 5;
constexpr const char* kContinuedToShopfrontNotification = "com.veltrix.useractivity.continuedToShopfront";
constexpr const char* kContinuedItemIdentifierKey = "PVUserActivityContinuedItemIdentifier";

struct Activity {
    std::string typeIdentifier;
    int32_t suggestedActionType = 0;
    int32_t options = 0;
    std::string title;
    std::string webpageURL;
    bool invalidated = false;
};
using ActivityRef = std::shared_ptr<Activity>;

ActivityRef createActivity(const std::string& typeIdentifier, int32_t suggestedActionType, int32_t options);
// Makes the activity the current one (an invalidated one is refused).
bool becomeCurrent(const ActivityRef& activity);
// Ends the activity; it is no longer current.
void invalidate(const ActivityRef& activity);
// The current activity, or null.
ActivityRef currentActivity();

using Token = uint64_t;
using NudgeHandler = PVFunction<void()>;
// 0 without a handler. After unregisterNudges returns no delivery of the registration starts.
Token registerForNudges(int32_t type, int32_t options, NudgeHandler handler);
bool unregisterNudges(Token token);

using NoticeHandler = PVFunction<void(const PVDictionaryRef& userInfo)>;
// Observes kContinuedToShopfrontNotification; delivered at once on the posting thread, also while the
// daemon is suspended.
Token observeContinuedToShopfront(NoticeHandler handler);
bool cancelContinuedToShopfront(Token token);
} // namespace PVUserActivity

namespace pvsim::UserActivity {
// Nudges every registration of the type; returns how many were reached.
size_t nudge(int32_t type);
size_t postContinuedToShopfront(const PVDictionaryRef& userInfo);
size_t nudgeRegistrationCount();
size_t continuedObserverCount();
} // namespace pvsim::UserActivity
