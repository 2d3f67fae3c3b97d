#pragma once
// The context store: whether a user context exists, the services shown in the foreground, and streams of timed events (value, confidence, metadata) that system services keep
// about the device's context. This platform keeps the micro-location stream in memory and mirrors it,
// after every change, as JSON lines in "<root>/var/mobile/Library/Context/<stream>.jsonl" (one event a
// line: {"stream","start","end","value","confidence","metadata"}), the journal that tools and tests read.
// Completions run on the given queue (a global queue when none). A test can make the operations fail.
// Any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace PVContextStore {

constexpr const char* kMicroLocationVisitStream = "/microLocation/visit";
// The metadata keys of a micro-location event.
constexpr const char* kMicroLocationDomainKey = "MicroLocationDomain";
constexpr const char* kMicroLocationProbabilityVectorKey = "MicroLocationProbabilityVector";

struct Event {
    std::string stream;
    double startDate = 0; // absolute time
    double endDate = 0;
    std::string value; // an identifier
    double confidence = 0;
    PVDictionaryRef metadata; // may be null
};

// error: none on success, else its description.
using SaveCompletion = std::function<void(bool ok, const std::optional<std::string>& error)>;
using DeleteCompletion = std::function<void(size_t count, const std::optional<std::string>& error)>;

void saveEvents(const std::vector<Event>& events, const PVDispatchQueueRef& queue, SaveCompletion completion);
// Deletes every event of the stream; the completion gets how many went.
void deleteAllEvents(const std::string& stream, const PVDispatchQueueRef& queue, DeleteCompletion completion);

// The events of a stream, oldest first.
std::vector<Event> events(const std::string& stream);
std::string journalPath(const std::string& stream);

// Whether a user context exists, and the services (bundle identifiers) shown in the foreground, which a
// workout adds the motion framework to. Simulated: no user context and an empty list until a test says
// otherwise.
bool hasUserContext();
// Adds the identifier once; false when it was listed already.
bool addForegroundService(const std::string& identifier);
// False when it was not listed.
bool removeForegroundService(const std::string& identifier);
std::vector<std::string> foregroundServices();

// ---- tests ----
void setFailsForTesting(bool fails);
void setUserContextForTesting(bool exists);
void resetForTesting();

} // namespace PVContextStore
