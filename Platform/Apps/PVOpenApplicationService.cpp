/*
 * Records each open request in a journal and chooses its answer while holding one mutex, then
 * hands that answer to the completion on the global dispatch queue. The journal, the preset answer
 * and the process identifier counter live in one process-wide state, which the simulation
 * functions read and change under the same mutex.
 */
#include "Platform/Apps/PVOpenApplicationService.h"

#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"

#include <mutex>
#include <optional>

namespace {

PVLogRef openLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "OpenApplication");
    return log;
}

struct Answer {
    int32_t pid = 0;
    std::string error;
};

struct OpenAppState {
    std::mutex mutex;
    std::vector<pvsim::OpenApplication::Request> journal;
    std::optional<Answer> answer;
    // Goes up by one for each default success, so the first two get 20000 and 20001. reset()
    // leaves it alone, so numbering continues across resets.
    int32_t nextPid = 20000; // made-up process identifiers of "started" applications
};

OpenAppState& openAppState() {
    static OpenAppState* s = new OpenAppState; // reached from any thread until the process ends
    return *s;
}

} // namespace

std::shared_ptr<PVOpenApplicationService> PVOpenApplicationService::create() {
    return std::make_shared<PVOpenApplicationService>();
}

void PVOpenApplicationService::openApplication(const std::string& bundleIdentifier,
                                               const PVDictionaryRef& options,
                                               PVOpenApplicationCompletion completion) {
    Answer answer;
    {
        OpenAppState& s = openAppState();
        std::lock_guard lock(s.mutex);
        s.journal.push_back({bundleIdentifier, options});
        // A preset answer wins over the registry, so even an application that is not installed can
        // be answered with a process identifier. It stays in force for later requests until
        // reset().
        if (s.answer)
            answer = *s.answer;
        else if (PVAppRegistry::applicationWithIdentifier(bundleIdentifier))
            answer.pid = s.nextPid++;
        else
            answer.error = "The application \"" + bundleIdentifier + "\" is not installed";
    }
    PVLOG_DEFAULT(openLog(), "open of %{public}s recorded (no application is launched here)",
                  bundleIdentifier.c_str());
    // The block owns the completion and its own copy of the answer, so both outlive this call and
    // a later setAnswer() does not alter an answer already chosen.
    auto held = std::make_shared<PVOpenApplicationCompletion>(std::move(completion));
    PVDispatchQueue::global()->async([held, answer] { (*held)(answer.pid, answer.error); });
}

namespace pvsim::OpenApplication {

std::vector<Request> journal() {
    OpenAppState& s = openAppState();
    std::lock_guard lock(s.mutex);
    return s.journal;
}

void setAnswer(int32_t pid, const std::string& error) {
    OpenAppState& s = openAppState();
    std::lock_guard lock(s.mutex);
    s.answer = Answer{pid, error};
}

void reset() {
    OpenAppState& s = openAppState();
    std::lock_guard lock(s.mutex);
    s.journal.clear();
    s.answer.reset();
}

} // namespace pvsim::OpenApplication
