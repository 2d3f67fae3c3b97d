#pragma once
// The platform's open-application service: asks the shell to open an application by bundle identifier,
// with options, and answers on a platform thread with the process that was started or an error. This
// platform launches nothing: every request is recorded (pvsim::OpenApplication) and answered as the
// simulation says; by default an application the registry knows is answered with a made-up process
// identifier, any other with an error. Any thread.
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVFunction.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Option keys of a request: a dictionary handed to the launched application, and whether it is started
// without being brought to the foreground.
constexpr const char* kPVOpenApplicationOptionPayloadOptions = "PVOpenApplicationOptionPayloadOptions";
constexpr const char* kPVOpenApplicationOptionActivateSuspended = "PVOpenApplicationOptionActivateSuspended";

// pid: the started process, 0 when none; error: its description, empty when none.
using PVOpenApplicationCompletion = PVFunction<void(int32_t pid, const std::string& error)>;

class PVOpenApplicationService {
public:
    static std::shared_ptr<PVOpenApplicationService> create();
    // options: a dictionary of the keys above (null: none). The completion runs once.
    void openApplication(const std::string& bundleIdentifier, const PVDictionaryRef& options,
                         PVOpenApplicationCompletion completion);
};

namespace pvsim::OpenApplication {
struct Request {
    std::string bundleIdentifier;
    PVDictionaryRef options;
};
// Every request, in order.
std::vector<Request> journal();
// How later requests are answered: with pid (0: no process) and error (empty: none).
void setAnswer(int32_t pid, const std::string& error);
// Back to the default answers, with an empty journal.
void reset();
} // namespace pvsim::OpenApplication
