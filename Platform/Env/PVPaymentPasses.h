#pragma once
// The payment-pass service's usage reports: a payment made with a stored pass at a merchant, and a pass
// being used. A client installs one handler per kind; the service delivers each report on a serial queue
// of its own (never on the caller's thread, never inline). The simulated platform has no wallet: reports
// come only from tests and scripted scenarios (deliverPaymentReport / deliverPassReport); nothing real is
// touched.
//
// The information dictionary of a report may hold "associatedStoreIdentifiers" (array of strings),
// "placeIdentifier" (unsigned 64-bit number) and "resultProviderIdentifier" (32-bit number); any of them
// may be absent or of another type, so readers check each.
#include "Platform/Core/PVDictionary.h"

#include <functional>
#include <memory>
#include <string>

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

} // namespace PVPaymentPasses
