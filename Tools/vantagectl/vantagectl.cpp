// vantagectl: calls the operations of the daemon's internal service ("<root>/run/
// com.veltrix.vantaged.synchronous") from a shell. The daemon decides by the policy of its entitlements
// ("<root>/etc/vantaged/entitlements.plist" and the files of "<root>/etc/vantaged/entitlements.d/", where
// make run writes vantagectl.plist) what this process may do; a refused call prints its error.
//
//   vantagectl ping
//   vantagectl authorization <bundle-id>                 read an app's authorization
//   vantagectl authorization <bundle-id> <status>        set it: always, wheninuse, denied, notdetermined
//                                                        or 0-4
//   vantagectl location-services [on|off]                read or switch location services (a switch
//                                                        says what it did: "location services: off")
//   vantagectl reset                                     forget every app's authorization
//   vantagectl dump-logs [description]                   ask for a diagnostics dump (into <root>/var/
//                                                        mobile/Library/Logs/CrashReporter)
//   vantagectl call <operation> [key=value ...]          any operation; values: true, false, numbers,
//                                                        hex:<bytes in hex> (data), text
//
// Exit status: 0 done, 1 failed (error code 0 or 1 with the daemon's reason where it gives one, such as
// "unknown operation" or a log dump it could not make; no answer within 15 s, no root, or no daemon
// running below it: each with its line "vantagectl: ..."), 2 not entitled, 64 bad usage (an empty bundle
// identifier, an unknown status or a location-services switch other than on and off says which with its
// line). The root is VANTAGED_ROOT, as for the
// daemon. A daemon that is starting (it holds its instance lock, run/vantaged.lock, and has not made its
// service's socket yet) is waited for, up to 15 s.
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTextEncoding.h"
#include "Platform/Root/PVInstanceLock.h"
#include "Platform/Root/PVRoot.h"
#include "Shared/IPC/QJConnection.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kService = "com.veltrix.vantaged.synchronous";
const char* const kStatusNames[] = {"notdetermined", "restricted", "denied", "always", "wheninuse"};

int usage() {
    std::cerr << "usage: vantagectl ping | authorization <bundle-id> [status] | location-services [on|off] | "
                 "reset |\n"
                 "                  dump-logs [description] | call <operation> [key=value ...]\n";
    return 64;
}

constexpr int kAnswerSeconds = 15;

// The connection layer's own lines are the daemon's business: this tool says what went wrong itself.
class QuietLog final : public PVLogSink {
public:
    void write(const PVLogRecord&) override {}
};

struct Answer {
    PVDictionaryRef body; // null without an answer
    bool closed = false;  // the connection ended without one (nobody listens, or the daemon stopped)
};

// The daemon's answer to one operation.
Answer call(const std::string& operation, PVDictionary::Map arguments) {
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("vantagectl");
    auto answer = std::make_shared<std::promise<Answer>>();
    std::future<Answer> result = answer->get_future();
    QJConnection* connection = nullptr;
    queue->sync([&] {
        connection = new QJConnection(kService, queue);
        connection->setDefaultMessageHandler([](const QJConnectionMessageRef&) {});
        connection->start();
        auto message =
            std::make_shared<QJConnectionMessage>(operation, PVDictionary::create(std::move(arguments)));
        connection->sendMessage(message, [answer](const QJConnectionMessageRef& reply) {
            answer->set_value(reply ? Answer{PVCast<PVDictionary>(reply->getObject())}
                                    : Answer{nullptr, true});
        });
    });
    Answer out;
    if (result.wait_for(std::chrono::seconds(kAnswerSeconds)) == std::future_status::ready)
        out = result.get();
    queue->sync([&] { connection->deferredDelete(); });
    return out;
}

std::string describe(const PVTypeRef& value) {
    if (auto text = PVCast<PVString>(value))
        return text->str();
    if (auto boolean = PVCast<PVBoolean>(value))
        return boolean->value() ? "true" : "false";
    if (auto number = PVCast<PVNumber>(value)) {
        int64_t integer = 0;
        if (!number->isFloatType() && number->getSInt64(integer))
            return std::to_string(integer);
        double real = 0;
        number->getDouble(real);
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.8g", real);
        return buffer;
    }
    if (auto data = PVCast<PVData>(value)) {
        // Small records (a bias fit, a configuration) also in hex, so that scripts can read them.
        std::string out = "<" + std::to_string(data->length()) + " bytes>";
        if (data->length() <= 1024) {
            static const char kDigits[] = "0123456789abcdef";
            out += " ";
            for (size_t i = 0; i < data->length(); ++i) {
                out += kDigits[data->bytes()[i] >> 4];
                out += kDigits[data->bytes()[i] & 0xF];
            }
        }
        return out;
    }
    if (auto array = PVCast<PVArray>(value)) {
        std::string out = "[";
        for (size_t i = 0; i < array->count(); ++i)
            out += (i ? ", " : "") + describe(array->valueAt(i));
        return out + "]";
    }
    if (auto dictionary = PVCast<PVDictionary>(value)) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, entry] : *dictionary) {
            out += (first ? "" : ", ") + key + ": " + describe(entry);
            first = false;
        }
        return out + "}";
    }
    return "?";
}

// Prints the reply; the exit status. The hint follows a failure's code.
int report(const Answer& answer, const std::string& operation, const char* hint = "") {
    const PVDictionaryRef& body = answer.body;
    if (answer.closed) {
        std::cerr << "vantagectl: vantaged below " << PVRoot::directory() << " closed the connection to "
                  << kService << " without answering " << operation
                  << " (it is not running, or it stopped)\n";
        return 1;
    }
    if (!body) {
        std::cerr << "vantagectl: no answer from " << kService << " to " << operation << " within "
                  << kAnswerSeconds << " s\n";
        return 1;
    }
    auto error = PVCast<PVDictionary>(body->valueForKey("Error"));
    if (!error) {
        for (const auto& [key, value] : *body)
            if (key != "Error")
                std::cout << key << ": " << describe(value) << "\n";
        return 0;
    }
    // A failed reply carries the operation's default results, not values: only the failure is shown.
    int32_t code = 0;
    if (auto number = PVCast<PVNumber>(error->valueForKey("Code")))
        number->getSInt32(code);
    std::string description;
    if (auto text = PVCast<PVString>(error->valueForKey("Description")))
        description = " (" + describe(text) + ")";
    std::cerr << "vantagectl: " << operation << " failed with code " << code
              << (code == 2 ? " (not entitled)" : description) << hint << "\n";
    return code == 2 ? 2 : 1;
}

PVTypeRef parseValue(const std::string& text) {
    // "hex:0a1b..." is data (an even count of hex digits); anything else that is not hex stays text.
    if (text.rfind("hex:", 0) == 0 && text.size() % 2 == 0) {
        std::vector<uint8_t> bytes;
        bool ok = true;
        for (size_t i = 4; i + 1 < text.size() && ok; i += 2) {
            int high = PVHexDigitValue(text[i]), low = PVHexDigitValue(text[i + 1]);
            ok = high >= 0 && low >= 0;
            bytes.push_back(uint8_t(high * 16 + low));
        }
        if (ok)
            return PVData::create(std::move(bytes));
    }
    if (text == "true" || text == "false")
        return PVBoolean::create(text == "true");
    char* end = nullptr;
    long long integer = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && end && *end == '\0')
        return PVNumber::createSInt64(integer);
    double real = std::strtod(text.c_str(), &end);
    if (!text.empty() && end && *end == '\0')
        return PVNumber::createDouble(real);
    return PVString::create(text);
}

// The status an argument names (a name or its number), -1 for none.
int32_t statusNamed(const std::string& text) {
    for (int i = 0; i < 5; ++i)
        if (text == kStatusNames[i] || text == std::to_string(i))
            return i;
    return -1;
}

// Arguments that cannot be right are refused before the daemon is looked for: 0, or the exit status.
int refuseAuthorizationArguments(const std::vector<std::string>& args) {
    if (args.size() > 2)
        return usage();
    if (args[0].empty()) {
        std::cerr << "vantagectl: an app's bundle identifier is not empty\n";
        return usage();
    }
    if (args.size() == 2 && statusNamed(args[1]) < 0) {
        std::cerr << "vantagectl: the status is always, wheninuse, denied, notdetermined or 0 to 4, not '"
                  << args[1] << "'\n";
        return usage();
    }
    return 0;
}

// The daemon refuses an identifier in the form of its own client keys (code 0): the line says why.
std::string keyFormHint(const std::string& identifier) {
    for (const char* prefix : {kQJClientKeyBundlePrefix, kQJClientKeyExecutablePrefix})
        if (identifier.rfind(prefix, 0) == 0)
            return std::string(" (a bundle identifier cannot begin with ") + prefix +
                   ": that is the form of the daemon's own client keys)";
    return "";
}

int authorization(const std::vector<std::string>& args) {
    const std::string keyForm = keyFormHint(args[0]);
    if (args.size() == 1) {
        const std::string operation = "getAuthorizationStatusForBundleID:orBundlePath:replyBlock:";
        const Answer answer = call(operation, {{"bundleID", PVString::create(args[0])}});
        int64_t status = -1;
        if (answer.body)
            if (auto number = PVCast<PVNumber>(answer.body->valueForKey("status")))
                number->getSInt64(status);
        // The daemon refuses to name another app for a caller without effective_bundle with code 0, as
        // for any other failure of the read.
        const int result = report(
            answer, operation,
            keyForm.empty() ? " (naming an app needs the entitlement com.veltrix.vantaged.effective_bundle)"
                            : keyForm.c_str());
        if (result == 0 && status >= 0 && status <= 4)
            std::cout << "authorization: " << kStatusNames[status] << "\n";
        return result;
    }
    const int32_t status = statusNamed(args[1]);
    const std::string operation = "setAuthorizationStatusByType:forBundleID:orBundlePath:replyBlock:";
    return report(call(operation,
                       {{"bundleID", PVString::create(args[0])}, {"status", PVNumber::createSInt32(status)}}),
                  operation, keyForm.c_str());
}

// Whether a daemon is running below the root, by the process id it wrote into its instance lock: it
// takes the lock first and makes its services' sockets only some seconds later. Asking the lock itself
// (taking it) could make a daemon starting at that moment refuse to start.
bool daemonHoldsTheRoot() {
    std::ifstream in(PVInstanceLock::path());
    long pid = 0;
    if (!(in >> pid) || pid <= 0)
        return false;
    return kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

// Why the service cannot be reached, "" when it can: a starting daemon's socket is waited for.
std::string unreachable() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerSeconds);
    std::string problem = PVRoot::unreachableService(kService);
    while (!problem.empty() && daemonHoldsTheRoot() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        problem = PVRoot::unreachableService(kService);
    }
    return problem;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage();
    PVLogAddSink(std::make_shared<QuietLog>());
    if (args[0] == "authorization" && args.size() > 1)
        if (const int refused = refuseAuthorizationArguments({args.begin() + 1, args.end()}))
            return refused;
    if (args[0] == "location-services" && args.size() > 1 && args[1] != "on" && args[1] != "off") {
        std::cerr << "vantagectl: location-services takes on or off (or nothing, to read it), not '" << args[1]
                  << "'\n";
        return usage();
    }
    if (const std::string problem = unreachable(); !problem.empty()) {
        std::cerr << "vantagectl: " << problem << "\n";
        return 1;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    if (command == "ping" && args.empty())
        return report(call("pingDaemonWithReplyBlock:", {}), "pingDaemonWithReplyBlock:");
    if (command == "authorization" && !args.empty())
        return authorization(args);
    if (command == "location-services" && args.empty()) {
        const std::string operation = "getLocationServicesEnabledWithReplyBlock:";
        return report(call(operation, {}), operation);
    }
    if (command == "location-services" && args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
        const std::string operation = "setLocationServicesEnabled:replyBlock:";
        const int result =
            report(call(operation, {{"enabled", PVBoolean::create(args[0] == "on")}}), operation);
        // The reply has no values: what was done is said here, as the read says the state.
        if (result == 0)
            std::cout << "location services: " << args[0] << "\n";
        return result;
    }
    if (command == "reset" && args.empty())
        return report(call("resetAllClientsWithReplyBlock:", {}), "resetAllClientsWithReplyBlock:");
    if (command == "dump-logs" && args.size() <= 1) {
        PVDictionary::Map arguments;
        if (!args.empty())
            arguments["description"] = PVString::create(args[0]);
        const std::string operation = "dumpLogsWithDescription:replyBlock:";
        return report(call(operation, std::move(arguments)), operation);
    }
    if (command == "call" && !args.empty()) {
        PVDictionary::Map arguments;
        for (size_t i = 1; i < args.size(); ++i) {
            const size_t equals = args[i].find('=');
            if (equals == std::string::npos || equals == 0)
                return usage();
            arguments[args[i].substr(0, equals)] = parseValue(args[i].substr(equals + 1));
        }
        return report(call(args[0], std::move(arguments)), args[0]);
    }
    return usage();
}
