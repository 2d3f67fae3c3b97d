// The payment-pass usage monitor over the scripted usage service: what a report's dictionary makes of the
// record, registration (once per registrant, handlers installed with the first, removal effective), and
// that a report still queued when the monitor or a registrant goes reaches nothing destroyed.
#include "Daemon/Shared/Harvester/Passora/QJHarvestPassoraUsageMonitor.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Env/PVPaymentPasses.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct Recorder : QJHarvestPassoraNotificationRegistrant {
    std::vector<std::pair<QJHarvestPassoraNotificationType, std::shared_ptr<QJHarvestPassoraNotification>>> got;
    void onPassoraNotification(QJHarvestPassoraNotificationType type,
                               const std::shared_ptr<QJHarvestPassoraNotification>& n) override {
        got.emplace_back(type, n);
    }
};

PVDictionaryRef information(PVTypeRef stores, PVTypeRef place, PVTypeRef provider) {
    auto d = PVMutableDictionary::create();
    if (stores)
        d->setValue(PVPaymentPasses::kAssociatedStoreIdentifiersKey, stores);
    if (place)
        d->setValue(PVPaymentPasses::kPlaceIdentifierKey, place);
    if (provider)
        d->setValue(PVPaymentPasses::kResultProviderIdentifierKey, provider);
    return d;
}

class PassoraMonitorTest : public ::testing::Test {
protected:
    void settle() {
        PVPaymentPasses::drainForTesting();
        silo->sync([] {});
    }
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("PassoraMonitorTestSilo");
};

} // namespace

TEST(PassoraInformation, ReadsWhatIsThereAndOfItsType) {
    auto strings = [](std::vector<PVTypeRef> v) { return PVArray::create(std::move(v)); };
    struct Case {
        const char* name;
        PVDictionaryRef info;
        bool hasStores;
        size_t stores;
        size_t skipped;
        bool hasMuid;
        uint64_t muid;
        bool hasProvider;
        int32_t provider;
    };
    const std::vector<Case> cases = {
        {"nothing", nullptr, false, 0, 0, false, 0, false, 0},
        {"all three",
         information(strings({PVString::create("s1"), PVString::create("s2"), PVString::create("s1")}),
                     PVNumber::createUInt64(0xFFFFFFFFFFFFFFFFull), PVNumber::createSInt32(7)),
         true, 2, 0, true, 0xFFFFFFFFFFFFFFFFull, true, 7},
        {"place and provider 0 are absent", information(nullptr, PVNumber::createUInt64(0), PVNumber::createSInt32(0)),
         false, 0, 0, false, 0, false, 0},
        {"wrong types skipped",
         information(PVString::create("not an array"), PVString::create("12"), PVString::create("3")), false, 0, 0,
         false, 0, false, 0},
        {"non-string store identifiers skipped",
         information(strings({PVNumber::createSInt32(1), PVString::create("s")}), nullptr, nullptr), true, 1, 1,
         false, 0, false, 0},
        {"negative place is no identifier", information(nullptr, PVNumber::createSInt32(-5), nullptr), false, 0, 0,
         false, 0, false, 0},
    };
    for (const auto& c : cases) {
        QJHarvestPassoraPaymentUsageNotification n;
        EXPECT_EQ(QJHarvestPassoraReadInformation(c.info, n), c.skipped) << c.name;
        EXPECT_EQ(n.hasAssociatedStoreIds, c.hasStores) << c.name;
        EXPECT_EQ(n.associatedStoreIds.size(), c.stores) << c.name;
        EXPECT_EQ(n.hasMuid, c.hasMuid) << c.name;
        EXPECT_EQ(n.muid, c.muid) << c.name;
        EXPECT_EQ(n.hasResultProviderIdentifier, c.hasProvider) << c.name;
        EXPECT_EQ(n.resultProviderIdentifier, c.provider) << c.name;
    }
}

TEST(PassoraInformation, RandomDictionariesNeverBreakTheRules) {
    std::mt19937 random(117);
    const char* keys[] = {PVPaymentPasses::kAssociatedStoreIdentifiersKey, PVPaymentPasses::kPlaceIdentifierKey,
                          PVPaymentPasses::kResultProviderIdentifierKey, "other"};
    auto value = [&](int depth, auto& self) -> PVTypeRef {
        switch (random() % 6) {
        case 0: return PVNumber::createUInt64(random() % 3 == 0 ? 0 : uint64_t(random()) << 32 | random());
        case 1: return PVNumber::createSInt32(int32_t(random()));
        case 2: return PVNumber::createDouble(double(int32_t(random())) / 7);
        case 3: return PVString::create(std::string(random() % 8, 'x'));
        case 4: {
            std::vector<PVTypeRef> items;
            for (int i = 0, n = depth > 2 ? 0 : int(random() % 5); i < n; ++i)
                items.push_back(self(depth + 1, self));
            return PVArray::create(std::move(items));
        }
        default: return nullptr;
        }
    };
    for (int round = 0; round < 2000; ++round) {
        auto d = PVMutableDictionary::create();
        for (const char* key : keys)
            if (auto v = value(0, value))
                d->setValue(key, v);
        QJHarvestPassoraPassUsageNotification n;
        QJHarvestPassoraReadInformation(d, n);
        EXPECT_FALSE(n.hasMuid && n.muid == 0);
        EXPECT_FALSE(n.hasResultProviderIdentifier && n.resultProviderIdentifier == 0);
        EXPECT_TRUE(n.hasAssociatedStoreIds || n.associatedStoreIds.empty());
        // The same dictionary through its stored form, as the fuzz target reads it.
        auto bytes = PVKeyedArchiveCreateData(d);
        ASSERT_TRUE(bytes);
        std::vector<uint8_t> raw(bytes->bytes(), bytes->bytes() + bytes->length());
        if (!raw.empty())
            raw[random() % raw.size()] ^= uint8_t(1 + random() % 255);
        QJHarvestPassoraPassUsageNotification m;
        QJHarvestPassoraReadInformation(
            PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(raw.data(), raw.size(), PVKeyedArchiveDefaultClasses())),
            m);
        EXPECT_FALSE(m.hasMuid && m.muid == 0);
    }
}

TEST_F(PassoraMonitorTest, RegistersOnceDeliversByKindAndRemoves) {
    auto monitor = QJHarvestPassoraUsageMonitor::create(silo);
    auto payments = std::make_shared<Recorder>(), passes = std::make_shared<Recorder>();
    silo->sync([&] {
        monitor->addRegistrant(0, payments);
        monitor->addRegistrant(0, payments);
        monitor->addRegistrant(1, passes);
        monitor->addRegistrant(7, passes);
    });
    EXPECT_EQ(monitor->registrantCount(0), 1u);
    EXPECT_EQ(monitor->registrantCount(1), 1u);
    EXPECT_TRUE(monitor->paymentHandlerInstalled());
    EXPECT_TRUE(monitor->passHandlerInstalled());

    PVPaymentPasses::deliverPaymentReport("pass-1", "tx-1", information(nullptr, PVNumber::createUInt64(0), nullptr));
    PVPaymentPasses::deliverPassReport("pass.type", 2,
                                       information(PVArray::create({PVString::create("store")}),
                                                   PVNumber::createUInt64(42), PVNumber::createSInt32(9)));
    settle();
    ASSERT_EQ(payments->got.size(), 1u); // delivered once although added twice
    EXPECT_EQ(payments->got[0].first, kQJHarvestPassoraPaymentUsage);
    auto payment = std::static_pointer_cast<QJHarvestPassoraPaymentUsageNotification>(payments->got[0].second);
    EXPECT_EQ(payment->identifier, "pass-1");
    EXPECT_EQ(payment->transactionIdentifier, "tx-1");
    EXPECT_FALSE(payment->hasMuid);
    ASSERT_EQ(passes->got.size(), 1u);
    auto pass = std::static_pointer_cast<QJHarvestPassoraPassUsageNotification>(passes->got[0].second);
    EXPECT_EQ(pass->identifier, "pass.type");
    EXPECT_EQ(pass->passSource, 2);
    EXPECT_EQ(pass->muid, 42u);
    EXPECT_EQ(pass->resultProviderIdentifier, 9);
    EXPECT_EQ(pass->associatedStoreIds, std::set<std::string>{"store"});

    silo->sync([&] { monitor->removeRegistrant(0, payments); });
    PVPaymentPasses::deliverPaymentReport("pass-2", "tx-2", nullptr);
    settle();
    EXPECT_EQ(payments->got.size(), 1u);
    silo->sync([&] { monitor.reset(); });
}

TEST_F(PassoraMonitorTest, QueuedReportReachesNothingDestroyed) {
    auto monitor = QJHarvestPassoraUsageMonitor::create(silo);
    auto survivor = std::make_shared<Recorder>();
    auto doomed = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> doomedSeen = doomed;
    silo->sync([&] {
        monitor->addRegistrant(1, doomed);
        monitor->addRegistrant(1, survivor);
    });
    // The silo is held busy while the report is queued onto it, then the registrant goes first.
    silo->sync([&] {
        PVPaymentPasses::deliverPassReport("t", 0, nullptr);
        PVPaymentPasses::drainForTesting();
        doomed.reset();
    });
    settle();
    EXPECT_TRUE(doomedSeen.expired());
    EXPECT_EQ(survivor->got.size(), 1u);

    // The monitor itself gone with a report queued: nothing runs.
    silo->sync([&] {
        PVPaymentPasses::deliverPassReport("t", 0, nullptr);
        PVPaymentPasses::drainForTesting();
        monitor.reset();
    });
    settle();
    EXPECT_EQ(survivor->got.size(), 1u);
}
