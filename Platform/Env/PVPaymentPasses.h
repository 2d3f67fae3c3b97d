#pragma once
// The payment-pass service's usage reports: a payment made with a stored pass at a merchant, and a pass
// being used. A client installs one handler per kind; the service delivers each report on a serial queue
// of its own (never on the caller's thread, never inline). The simulated platform has no wallet: reports
// come only from tests and scripted scenarios (deliverPaymentReport / deliverPassReport, or the device
// profile's script below); nothing real is touched.
//
// The information dictionary of a report may hold "associatedStoreIdentifiers" (array of strings),
// "placeIdentifier" (unsigned 64-bit number) and "resultProviderIdentifier" (32-bit number); any of them
// may be absent or of another type, so readers check each.
#include "Platform/Core/PVDictionary.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace PVPaymentPasses {

constexpr const char* kAssociatedStoreIdentifiersKey = "associatedStoreIdentifiers";
constexpr const char* kPlaceIdentifierKey = "placeIdentifier";
constexpr const char* kResultProviderIdentifierKey = "resultProviderIdentifier";

// A payment: the pass's identifier, the transaction's identifier and the information dictionary.
using PaymentUsageHandler =
    std::function<void(const std::string& passIdentifier, const std::string& transactionIdentifier,
                       const PVDictionaryRef& information)>;
// A pass use: the pass type identifier, its source and the information dictionary.
using PassUsageHandler = std::function<void(const std::string& passTypeIdentifier, int32_t source,
                                            const PVDictionaryRef& information)>;

// One client of the usage service; handlers stop with the client (a report already queued for a destroyed
// client is dropped). Any thread.
class UsageClient {
public:
    static std::shared_ptr<UsageClient> create();
    ~UsageClient();
    void setPaymentUsageHandler(PaymentUsageHandler handler);
    void setPassUsageHandler(PassUsageHandler handler);

    struct State;

private:
    UsageClient() = default;
    std::shared_ptr<State> fState;
};

// ---- tests and scenarios: deliver a report to every living client, on the service's queue ----
void deliverPaymentReport(const std::string& passIdentifier, const std::string& transactionIdentifier,
                          PVDictionaryRef information);
void deliverPassReport(const std::string& passTypeIdentifier, int32_t source, PVDictionaryRef information);
// Waits until the service's queue has delivered everything queued so far.
void drainForTesting();

// ---- scripted reports of the device profile ----
// The profile's "PaymentPasses" dictionary may hold "Reports", an array of dictionaries each played once
// per process, "After" seconds (a number from 0 to 86400; 0 without one) after the first handler of its
// kind is installed:
// "Kind" "Payment" (with "PassIdentifier" and "TransactionIdentifier") or "Pass" (with
// "PassTypeIdentifier" and "Source", a 32-bit number), and "Information" (a dictionary, delivered as it
// is; an empty one without it). An entry of another shape is skipped with a line naming its index.
struct ScriptedReport {
    bool payment = false;
    double after = 0;
    std::string identifier;  // the pass's identifier, or the pass type identifier
    std::string transaction; // payments only
    int32_t source = 0;      // pass uses only
    PVDictionaryRef information;
};
constexpr size_t kMaxScriptedReports = 256;
// The reports of a "PaymentPasses" dictionary (null: none), at most kMaxScriptedReports; each entry
// refused goes into refused as "<index>: <reason>" when it is given.
std::vector<ScriptedReport> readScriptedReports(const PVDictionaryRef& paymentPasses,
                                                std::vector<std::string>* refused = nullptr);

} // namespace PVPaymentPasses
