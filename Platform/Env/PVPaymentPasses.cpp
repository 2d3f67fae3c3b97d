/*
 * Passes payment and pass-use reports to the handlers of all living clients, one report at a time
 * on a private serial queue. Clients register a shared state in a global list of weak references,
 * and each delivery looks up the living ones when it runs, not when it is requested. Installing
 * the first handler of a kind also starts the device profile's scripted reports of that kind,
 * which go through the same delivery functions. The global lock guards the client list, and each
 * state's own lock guards its two handlers.
 */
#include "Platform/Env/PVPaymentPasses.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace PVPaymentPasses {

// Owned by the client and referenced weakly by the list, so a delivery can keep it alive for a
// moment while the client itself is being destroyed.
struct UsageClient::State {
    std::mutex lock;
    PaymentUsageHandler payment;
    PassUsageHandler pass;
};

namespace {

std::mutex gLock;
std::vector<std::weak_ptr<UsageClient::State>>& clients() {
    static auto* list = new std::vector<std::weak_ptr<UsageClient::State>>();
    return *list;
}

const PVDispatchQueueRef& serviceQueue() {
    static const PVDispatchQueueRef queue = PVDispatchQueue::createSerial("com.veltrix.paymentpasses.usage");
    return queue;
}

// Prunes states whose client is gone, then returns strong references so the handlers can be called
// without the global lock.
std::vector<std::shared_ptr<UsageClient::State>> livingClients() {
    std::lock_guard<std::mutex> guard(gLock);
    auto& list = clients();
    list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
    std::vector<std::shared_ptr<UsageClient::State>> out;
    for (const auto& w : list)
        if (auto s = w.lock())
            out.push_back(std::move(s));
    return out;
}

PVLogRef paymentPassesLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "PaymentPasses");
    return log;
}

constexpr double kMaxScriptDelay = 86400; // s

std::string stringOf(const PVDictionaryRef& entry, const char* key) {
    auto value = entry->valueForKeyAs<PVString>(key);
    return value ? value->str() : std::string();
}

// The profile's reports of one kind, each queued once, after the first handler of that kind exists (a
// report before it would reach nobody).
void playScriptedReports(bool payments) {
    std::vector<std::string> refused;
    auto part = PVDevice::profile() ? PVDevice::profile()->valueForKeyAs<PVDictionary>("PaymentPasses") : nullptr;
    std::vector<ScriptedReport> reports = readScriptedReports(part, &refused);
    for (const auto& reason : refused)
        PVLOG_ERROR(paymentPassesLog(), "scripted report refused, %{public}s", reason.c_str());
    const size_t count = size_t(std::count_if(reports.begin(), reports.end(),
                                              [payments](const auto& r) { return r.payment == payments; }));
    if (count)
        PVLOG_DEFAULT(paymentPassesLog(), "playing %{public}zu scripted %{public}s reports", count,
                      payments ? "payment" : "pass");
    for (auto& report : reports) {
        if (report.payment != payments)
            continue;
        // The delay is converted from seconds to nanoseconds: 2.5 becomes 2500000000. The upper
        // limit of 86400 s gives 8.64e13, well within 64 bits. The report is captured by value
        // because the local vector is gone by the time the block runs.
        serviceQueue()->after(PVDispatchTimeAfter(int64_t(report.after * 1e9)), [report] {
            if (report.payment)
                deliverPaymentReport(report.identifier, report.transaction, report.information);
            else
                deliverPassReport(report.identifier, report.source, report.information);
        });
    }
}

} // namespace

std::vector<ScriptedReport> readScriptedReports(const PVDictionaryRef& paymentPasses,
                                                std::vector<std::string>* refused) {
    std::vector<ScriptedReport> out;
    auto entries = paymentPasses ? paymentPasses->valueForKeyAs<PVArray>("Reports") : nullptr;
    if (!entries)
        return out;
    auto refuse = [refused](size_t index, const char* reason) {
        if (refused)
            refused->push_back(std::to_string(index) + ": " + reason);
    };
    // The limit counts accepted reports, not entries. If 10 of the first 266 entries are refused,
    // the 256 others are all taken and reading stops there.
    for (size_t i = 0; i < entries->count() && out.size() < kMaxScriptedReports; ++i) {
        auto entry = PVCast<PVDictionary>(entries->valueAt(i));
        if (!entry) {
            refuse(i, "not a dictionary");
            continue;
        }
        ScriptedReport report;
        const std::string kind = stringOf(entry, "Kind");
        if (kind != "Payment" && kind != "Pass") {
            refuse(i, "no Kind Payment or Pass");
            continue;
        }
        report.payment = kind == "Payment";
        if (auto after = entry->valueForKeyAs<PVNumber>("After")) {
            // The finite check is needed besides the range: NaN compares false with both bounds
            // and would otherwise pass.
            if (!after->getDouble(report.after) || !std::isfinite(report.after) || report.after < 0 ||
                report.after > kMaxScriptDelay) {
                refuse(i, "After is not from 0 to 86400 s");
                continue;
            }
        }
        if (report.payment) {
            report.identifier = stringOf(entry, "PassIdentifier");
            report.transaction = stringOf(entry, "TransactionIdentifier");
        } else {
            report.identifier = stringOf(entry, "PassTypeIdentifier");
            // Without a Source the field keeps its default of 0; only a number that does not fit
            // refuses the entry.
            if (auto source = entry->valueForKeyAs<PVNumber>("Source"); source && !source->getSInt32(report.source)) {
                refuse(i, "Source is not a 32-bit number");
                continue;
            }
        }
        report.information = entry->valueForKeyAs<PVDictionary>("Information");
        // Gives handlers of scripted reports a dictionary even when the entry has none.
        if (!report.information)
            report.information = PVDictionary::create({});
        out.push_back(std::move(report));
    }
    return out;
}

std::shared_ptr<UsageClient> UsageClient::create() {
    // The constructor is private, so std::make_shared cannot be used here.
    std::shared_ptr<UsageClient> client(new UsageClient());
    client->fState = std::make_shared<State>();
    std::lock_guard<std::mutex> guard(gLock);
    clients().push_back(client->fState);
    return client;
}

// A delivery may still hold the state after the client is gone. Clearing the handlers under the
// lock makes it find none and skip this client.
UsageClient::~UsageClient() {
    std::lock_guard<std::mutex> guard(fState->lock);
    fState->payment = nullptr;
    fState->pass = nullptr;
}

void UsageClient::setPaymentUsageHandler(PaymentUsageHandler handler) {
    // Must be read before the move below, which leaves the parameter unspecified.
    const bool installed = handler != nullptr;
    {
        std::lock_guard<std::mutex> guard(fState->lock);
        fState->payment = std::move(handler);
    }
    // One flag for the whole process, shared by all clients: a later client or a replaced handler
    // does not replay the script. A null handler leaves the flag unused, so the script still waits
    // for a real one. The pass setter has its own flag, so the two kinds start independently.
    static std::once_flag played;
    if (installed)
        std::call_once(played, playScriptedReports, true);
}

void UsageClient::setPassUsageHandler(PassUsageHandler handler) {
    const bool installed = handler != nullptr;
    {
        std::lock_guard<std::mutex> guard(fState->lock);
        fState->pass = std::move(handler);
    }
    static std::once_flag played;
    if (installed)
        std::call_once(played, playScriptedReports, false);
}

void deliverPaymentReport(const std::string& passIdentifier, const std::string& transactionIdentifier,
                          PVDictionaryRef information) {
    serviceQueue()->async([passIdentifier, transactionIdentifier, information] {
        for (const auto& state : livingClients()) {
            PaymentUsageHandler handler;
            {
                std::lock_guard<std::mutex> guard(state->lock);
                // The handler is copied out and called without the lock, so it may replace itself
                // or release its client without deadlocking.
                handler = state->payment;
            }
            if (handler)
                handler(passIdentifier, transactionIdentifier, information);
        }
    });
}

// Works as the payment delivery does and shares its queue, so reports of both kinds reach handlers
// in the order they were queued.
void deliverPassReport(const std::string& passTypeIdentifier, int32_t source, PVDictionaryRef information) {
    serviceQueue()->async([passTypeIdentifier, source, information] {
        for (const auto& state : livingClients()) {
            PassUsageHandler handler;
            {
                std::lock_guard<std::mutex> guard(state->lock);
                handler = state->pass;
            }
            if (handler)
                handler(passTypeIdentifier, source, information);
        }
    });
}

void drainForTesting() {
    // An empty block on the serial queue returns once everything queued before it has run.
    // Scripted reports whose delay has not yet passed are not waited for.
    serviceQueue()->sync([] {});
}

} // namespace PVPaymentPasses
