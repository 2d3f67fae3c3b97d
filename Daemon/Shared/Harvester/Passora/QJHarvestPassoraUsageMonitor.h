#pragma once
// Payment-pass usage: the platform service's reports (a payment made with a stored pass, a pass in use)
// become QJHarvestPassoraNotification records handed to the registrants of their kind on the monitor's
// silo. The service's handlers run on its own queue; they only schedule work onto the silo. A queued
// report holds the monitor and every registrant weakly, so one destroyed meanwhile is never called.
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QJSilo;
namespace PVPaymentPasses {
class UsageClient;
}

enum QJHarvestPassoraNotificationType : int32_t {
    kQJHarvestPassoraPaymentUsage = 0,
    kQJHarvestPassoraPassUsage = 1,
};

struct QJHarvestPassoraNotification {
    virtual ~QJHarvestPassoraNotification() = default;
    std::string identifier; // the report's first string (a pass use: the pass type identifier)
    bool hasAssociatedStoreIds = false;
    std::set<std::string> associatedStoreIds;
    bool hasMuid = false;
    uint64_t muid = 0; // the place identifier of the merchant or place
    bool hasResultProviderIdentifier = false;
    int32_t resultProviderIdentifier = 0;
};

struct QJHarvestPassoraPaymentUsageNotification : QJHarvestPassoraNotification {
    std::string transactionIdentifier; // the report's second string
};

struct QJHarvestPassoraPassUsageNotification : QJHarvestPassoraNotification {
    int32_t passSource = 0;
};

// Fills the three optional parts from a report's information dictionary. Outside input: anything absent
// or of another type is skipped; a place or provider identifier of 0 counts as absent. Returns how many
// of the store identifiers were skipped (not strings).
size_t QJHarvestPassoraReadInformation(const PVDictionaryRef& information, QJHarvestPassoraNotification& out);

class QJHarvestPassoraNotificationRegistrant {
public:
    virtual ~QJHarvestPassoraNotificationRegistrant() = default;
    virtual void onPassoraNotification(QJHarvestPassoraNotificationType type,
                                       const std::shared_ptr<QJHarvestPassoraNotification>& notification) = 0;
};

class QJHarvestPassoraUsageMonitor : public std::enable_shared_from_this<QJHarvestPassoraUsageMonitor> {
public:
    static std::shared_ptr<QJHarvestPassoraUsageMonitor> create(std::shared_ptr<QJSilo> silo);
    ~QJHarvestPassoraUsageMonitor();

    // On the silo. Type 0 payments, 1 pass uses, any other ignored; a registrant is held once, weakly.
    // The kind's handler is installed with its first registrant and stays.
    void addRegistrant(int32_t type, const std::shared_ptr<QJHarvestPassoraNotificationRegistrant>& registrant);
    // Removes it: a report delivered later does not reach it.
    void removeRegistrant(int32_t type, const std::shared_ptr<QJHarvestPassoraNotificationRegistrant>& registrant);

    size_t registrantCount(int32_t type) const;
    bool paymentHandlerInstalled() const { return fPaymentHandlerInstalled; }
    bool passHandlerInstalled() const { return fPassHandlerInstalled; }

    // On the silo: the report made into its record and delivered (the handlers' second half).
    void deliver(QJHarvestPassoraNotificationType type, const std::shared_ptr<QJHarvestPassoraNotification>& n);

private:
    explicit QJHarvestPassoraUsageMonitor(std::shared_ptr<QJSilo> silo);
    using Registrants = std::vector<std::weak_ptr<QJHarvestPassoraNotificationRegistrant>>;
    Registrants* registrantsOf(int32_t type);

    std::shared_ptr<QJSilo> fSilo;
    std::shared_ptr<PVPaymentPasses::UsageClient> fClient;
    bool fPaymentHandlerInstalled = false;
    Registrants fPaymentRegistrants;
    bool fPassHandlerInstalled = false;
    Registrants fPassRegistrants;
};
