#include "Daemon/Shared/Harvester/Passora/QJHarvestPassoraUsageMonitor.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Env/PVPaymentPasses.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJSilo.h"

#include <algorithm>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

} // namespace

size_t QJHarvestPassoraReadInformation(const PVDictionaryRef& information, QJHarvestPassoraNotification& out) {
    size_t skipped = 0;
    if (!information)
        return 0;
    if (auto stores = information->valueForKeyAs<PVArray>(PVPaymentPasses::kAssociatedStoreIdentifiersKey)) {
        out.hasAssociatedStoreIds = true;
        for (size_t i = 0; i < stores->count(); ++i) {
            if (auto s = PVCast<PVString>(stores->valueAt(i)))
                out.associatedStoreIds.insert(s->str());
            else
                ++skipped;
        }
    }
    if (auto place = information->valueForKeyAs<PVNumber>(PVPaymentPasses::kPlaceIdentifierKey)) {
        uint64_t muid = 0;
        if (place->getUInt64(muid) && muid != 0) {
            out.hasMuid = true;
            out.muid = muid;
        }
    }
    if (auto provider = information->valueForKeyAs<PVNumber>(PVPaymentPasses::kResultProviderIdentifierKey)) {
        int32_t value = 0;
        if (provider->getSInt32(value) && value != 0) {
            out.hasResultProviderIdentifier = true;
            out.resultProviderIdentifier = value;
        }
    }
    return skipped;
}

std::shared_ptr<QJHarvestPassoraUsageMonitor> QJHarvestPassoraUsageMonitor::create(std::shared_ptr<QJSilo> silo) {
    return std::shared_ptr<QJHarvestPassoraUsageMonitor>(new QJHarvestPassoraUsageMonitor(std::move(silo)));
}

QJHarvestPassoraUsageMonitor::QJHarvestPassoraUsageMonitor(std::shared_ptr<QJSilo> silo)
    : fSilo(std::move(silo)), fClient(PVPaymentPasses::UsageClient::create()) {}

QJHarvestPassoraUsageMonitor::~QJHarvestPassoraUsageMonitor() = default;

QJHarvestPassoraUsageMonitor::Registrants* QJHarvestPassoraUsageMonitor::registrantsOf(int32_t type) {
    if (type == kQJHarvestPassoraPaymentUsage)
        return &fPaymentRegistrants;
    if (type == kQJHarvestPassoraPassUsage)
        return &fPassRegistrants;
    return nullptr;
}

size_t QJHarvestPassoraUsageMonitor::registrantCount(int32_t type) const {
    const Registrants* set = type == kQJHarvestPassoraPaymentUsage ? &fPaymentRegistrants
                             : type == kQJHarvestPassoraPassUsage  ? &fPassRegistrants
                                                                   : nullptr;
    if (!set)
        return 0;
    return size_t(std::count_if(set->begin(), set->end(), [](const auto& w) { return !w.expired(); }));
}

void QJHarvestPassoraUsageMonitor::addRegistrant(
    int32_t type, const std::shared_ptr<QJHarvestPassoraNotificationRegistrant>& registrant) {
    Registrants* set = registrantsOf(type);
    if (!set || !registrant)
        return;
    set->erase(std::remove_if(set->begin(), set->end(), [](const auto& w) { return w.expired(); }), set->end());
    for (const auto& w : *set)
        if (w.lock() == registrant)
            return;
    set->push_back(registrant);
    if (set->size() != 1)
        return;
    // The service's queue only hands the report over; the monitor and its registrants are reached on the
    // silo, and only while they live.
    std::weak_ptr<QJHarvestPassoraUsageMonitor> weakSelf = weak_from_this();
    std::shared_ptr<QJSilo> silo = fSilo;
    if (type == kQJHarvestPassoraPaymentUsage && !fPaymentHandlerInstalled) {
        fClient->setPaymentUsageHandler([weakSelf, silo](const std::string& pass, const std::string& transaction,
                                                         const PVDictionaryRef& information) {
            silo->async([weakSelf, pass, transaction, information] {
                auto self = weakSelf.lock();
                if (!self)
                    return;
                auto n = std::make_shared<QJHarvestPassoraPaymentUsageNotification>();
                n->identifier = pass;
                n->transactionIdentifier = transaction;
                if (size_t skipped = QJHarvestPassoraReadInformation(information, *n))
                    PVLOG_DEFAULT(harvesterLog(), "payment report: %{public}zu store identifiers not strings",
                                  skipped);
                self->deliver(kQJHarvestPassoraPaymentUsage, n);
            });
        });
        fPaymentHandlerInstalled = true;
    } else if (type == kQJHarvestPassoraPassUsage && !fPassHandlerInstalled) {
        fClient->setPassUsageHandler(
            [weakSelf, silo](const std::string& passType, int32_t source, const PVDictionaryRef& information) {
                silo->async([weakSelf, passType, source, information] {
                    auto self = weakSelf.lock();
                    if (!self)
                        return;
                    auto n = std::make_shared<QJHarvestPassoraPassUsageNotification>();
                    n->identifier = passType;
                    n->passSource = source;
                    if (size_t skipped = QJHarvestPassoraReadInformation(information, *n))
                        PVLOG_DEFAULT(harvesterLog(), "pass report: %{public}zu store identifiers not strings",
                                      skipped);
                    self->deliver(kQJHarvestPassoraPassUsage, n);
                });
            });
        fPassHandlerInstalled = true;
    }
}

void QJHarvestPassoraUsageMonitor::removeRegistrant(
    int32_t type, const std::shared_ptr<QJHarvestPassoraNotificationRegistrant>& registrant) {
    Registrants* set = registrantsOf(type);
    if (!set)
        return;
    set->erase(std::remove_if(set->begin(), set->end(),
                              [&](const auto& w) {
                                  auto r = w.lock();
                                  return !r || r == registrant;
                              }),
               set->end());
}

void QJHarvestPassoraUsageMonitor::deliver(QJHarvestPassoraNotificationType type,
                                           const std::shared_ptr<QJHarvestPassoraNotification>& n) {
    Registrants* set = registrantsOf(type);
    if (!set)
        return;
    // A copy: a registrant may remove itself while it is called.
    const Registrants snapshot = *set;
    for (const auto& w : snapshot)
        if (auto registrant = w.lock())
            registrant->onPassoraNotification(type, n);
}
