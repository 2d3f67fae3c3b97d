// The pass collector on the virtual clock with test doubles: which fixes replace the held one, which
// cached passes are stored, the cache's bound, and the signed upload of all three archives (a signature
// over exactly the posted records; none from a disabled signer).
#include "Daemon/Shared/Harvester/Subharvesters/Pass/QJSubHarvesterPass.h"

#include "Daemon/Core/Utilities/QJQuinceSigner.h"
#include "Daemon/Shared/Harvester/Passora/QJHarvestPassoraUsageMonitor.h"
#include "Daemon/Shared/Harvester/Subharvesters/Signing/QJHarvestSignedUpload.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJSubHarvesterUploadRig.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Security/PVSigning.h"

using harvesttest::delivery;
using harvesttest::fix;

namespace {

struct Limits : QJPassHarvestInterface::External {
    std::optional<int> value;
    bool getMaxHarvestPasses(int& out) override {
        if (value)
            out = *value;
        return value.has_value();
    }
};

struct Blip : harvesttest::Harness {
    // The collector's clock, moved by the test (the virtual clock cannot advance inside the queue).
    double now = 1000;
    double getCurrentTime() override { return now; }
    bool blips = true;
    bool retrieveAppSageLocation() override { return blips; }
};

class PassTest : public ::testing::Test {
protected:
    PassTest() {
        pvsim::KeyBag::reset();
        pvsim::SigningServer::reset();
    }
    ~PassTest() override {
        rig.queue->sync([&] { harvester.reset(); });
        pvsim::SigningServer::reset();
        pvsim::KeyBag::reset();
    }
    void make(std::optional<int> max = std::nullopt) {
        auto limits = std::make_shared<Limits>();
        limits->value = max;
        harvester = std::make_unique<QJSubHarvesterPass>(nullptr, limits, harness, harness, harness,
                                                         rig.network.get(), rig.store.get());
        harvester->enable();
        harvester->onAppSageAuthorizationNotification(0, 3, nullptr);
    }
    void location(const QJDaemonLocation& l) {
        auto data = delivery(l);
        harvester->onLocationNotification(0, 5, &data);
    }
    void pass(const std::string& type = "pass.type") {
        QJHarvestPassoraPassUsageNotification n;
        n.identifier = type;
        n.passSource = 1;
        n.hasAssociatedStoreIds = true;
        n.associatedStoreIds = {"store-a", "store-b"};
        const QJHarvestPassoraNotification* delivered = &n; // as the controller delivers it
        harvester->onPassoraHarvestNotification(0, kQJHarvestPassoraPassUsage, delivered);
    }
    static QJDaemonLocation at(double time, double accuracy) {
        QJDaemonLocation l = fix(time);
        l.horizontalAccuracy = accuracy;
        return l;
    }

    harvesttest::UploadRig rig;
    std::shared_ptr<Blip> harness = std::make_shared<Blip>();
    std::unique_ptr<QJSubHarvesterPass> harvester;
};

} // namespace

TEST_F(PassTest, WhichFixReplacesTheHeldOne) {
    struct Case {
        const char* name;
        double heldAge; // s before now
        double heldAccuracy, newAccuracy;
        bool ignored;
    };
    const std::vector<Case> cases = {
        {"more than twice as coarse, fresh", 10, 50, 120, true},
        {"exactly twice as coarse", 10, 50, 100, true},
        {"less than twice as coarse", 10, 50, 99, false},
        {"held fix 7000 s old no longer blocks", 7000, 50, 500, false},
        {"held fix 6999 s old still blocks", 6999, 50, 500, true},
        {"accuracy 10000 m accepted", 10, -1, 10000, false},
        {"accuracy above 10000 m ignored", 10, -1, 10000.5, true},
    };
    rig.queue->sync([&] {
        make();
        for (const auto& c : cases) {
            harvester->unregisterForNotifications(); // forgets the held fix
            const double now = harness->getCurrentTime();
            if (c.heldAccuracy >= 0)
                location(at(now - c.heldAge, c.heldAccuracy));
            EXPECT_EQ(harvester->shouldIgnoreLocation(at(now, c.newAccuracy)), c.ignored) << c.name;
        }
    });
}

TEST_F(PassTest, StoresCachedPassesWithAFreshFix) {
    rig.queue->sync([&] {
        make();
        // Interval 0: every report is cached; without a fix nothing is stored yet.
        pass();
        pass("second");
        EXPECT_EQ(harvester->cachedPassCount(), 1u) << "same time stamp, one key";
        harness->now += 1;
        pass("second");
        EXPECT_EQ(harvester->cachedPassCount(), 2u);
        location(fix(harness->getCurrentTime()));
        EXPECT_EQ(harvester->cachedPassCount(), 0u);
        EXPECT_EQ(harvester->getPointCount(), 2u);

        // A pass 901 s from the fix's time stamp is skipped and still leaves the cache.
        harvester->unregisterForNotifications();
        harvester->registerForNotifications();
        const double fixTime = harness->getCurrentTime();
        harness->now += 901;
        pass("late");
        EXPECT_EQ(harvester->cachedPassCount(), 1u);
        location(at(fixTime, 5)); // stale by 901 s: not eligible (900 s), the pass stays
        EXPECT_EQ(harvester->cachedPassCount(), 1u);
        // A fresh fix 901 s after the pass: the harvest runs, skips that pass and empties the cache.
        harness->now += 901;
        location(at(harness->getCurrentTime(), 5));
        EXPECT_EQ(harvester->cachedPassCount(), 0u);
        EXPECT_EQ(harvester->getPointCount(), 2u) << "the late pass is not stored";
        // 900 s apart is still near enough (no fix held when the pass comes).
        harvester->unregisterForNotifications();
        harvester->registerForNotifications();
        pass("near");
        EXPECT_EQ(harvester->cachedPassCount(), 1u);
        harness->now += 900;
        location(at(harness->getCurrentTime(), 5));
        EXPECT_EQ(harvester->cachedPassCount(), 0u);
        EXPECT_EQ(harvester->getPointCount(), 3u);
    });
}

TEST_F(PassTest, TheFiftyFirstPassEvictsOne) {
    rig.queue->sync([&] {
        make();
        harvester->onAppSageAuthorizationNotification(0, 2, nullptr); // not authorized: passes only cached
        for (int i = 0; i < 51; ++i) {
            pass("p" + std::to_string(i));
            harness->now += 1;
        }
        EXPECT_EQ(harvester->cachedPassCount(), 50u);
        EXPECT_EQ(harvester->getPointCount(), 0u);
    });
}

// A clear empties the collector's own count: at its limit before, it stores again after.
TEST_F(PassTest, ClearingTakesTheCountAndTheLimitWithIt) {
    rig.queue->sync([&] {
        rig.store->clearDataForHarvester(kQJSubHarvesterIdentifierPass);
        make(1);
        pass();
        location(fix(harness->getCurrentTime()));
        ASSERT_EQ(harvester->getPointCount(), 1u) << "at its limit";
        harvester->clear();
        EXPECT_EQ(harvester->getPointCount(), 0u);
        harness->now += 1;
        pass("second");
        location(fix(harness->getCurrentTime()));
        EXPECT_EQ(harvester->getPointCount(), 1u) << "stored again after the clear";
    });
}

// A clear (a location-services reset) also takes the cached passes and the held fix: a pass of before
// is not stored, and one after it waits for a fix of after it.
TEST_F(PassTest, ClearingDropsTheCachedPassesAndTheHeldFix) {
    rig.queue->sync([&] {
        rig.store->clearDataForHarvester(kQJSubHarvesterIdentifierPass);
        make();
        harvester->onAppSageAuthorizationNotification(0, 2, nullptr); // not authorized: passes only cached
        location(fix(harness->getCurrentTime()));
        pass("before");
        ASSERT_EQ(harvester->cachedPassCount(), 1u);
        harvester->clear();
        EXPECT_EQ(harvester->cachedPassCount(), 0u);
        harvester->onAppSageAuthorizationNotification(0, 3, nullptr);
        harness->now += 1;
        pass("after");
        EXPECT_EQ(harvester->getPointCount(), 0u) << "not paired with the fix of before the clear";
        location(fix(harness->getCurrentTime()));
    });
    auto stored = rig.store->classifyingStoreForHarvester(kQJSubHarvesterIdentifierPass);
    EXPECT_EQ(stored->count(), 1u) << "only the pass of after the clear";
}

TEST_F(PassTest, LimitAndBlipDecideWhatIsStored) {
    struct Case {
        const char* name;
        std::optional<int> max;
        bool blips;
        uint32_t stored;
    };
    const std::vector<Case> cases = {
        {"default limit", std::nullopt, true, 3}, {"limit 2", 2, true, 2}, {"limit 0", 0, true, 0},
        {"no limit", -1, true, 3},                {"icon blip fails", std::nullopt, false, 0},
    };
    for (const auto& c : cases) {
        rig.queue->sync([&] {
            harvester.reset();
            rig.store->clearDataForHarvester(kQJSubHarvesterIdentifierPass);
            harness->blips = c.blips;
            make(c.max);
            for (int i = 0; i < 3; ++i) {
                pass();
                harness->now += 1;
            }
            location(fix(harness->getCurrentTime()));
            EXPECT_EQ(harvester->getPointCount(), c.stored) << c.name;
            EXPECT_EQ(harvester->cachedPassCount(), 0u) << c.name;
        });
    }
}

namespace {

bool verifies(const std::string& data, const std::string& signature) {
    auto info = PVSigning::deriveHardwareInfo();
    auto session = PVSigning::createSession(*info);
    const auto digest = QJHarvestSignedDigest(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return session && PVSigning::verify(*session, digest, std::vector<uint8_t>(signature.begin(), signature.end()));
}

// The posted records: the body without its leading request (meta and signature).
std::string recordsOf(const std::string& body, const qjp::QJPPassCollectionRequest& posted) {
    qjp::QJPPassCollectionRequest head;
    *head.mutable_meta() = posted.meta();
    head.set_signature(posted.signature());
    std::string prefix;
    head.SerializeToString(&prefix);
    return body.substr(std::min(prefix.size(), body.size()));
}

} // namespace

TEST_F(PassTest, UploadsAreSignedOverExactlyThePostedRecords) {
    std::shared_ptr<QJQuinceSigner> signer;
    rig.queue->sync([&] {
        signer = QJQuinceSigner::initInSilo(rig.silo);
        make();
        harvester->setSigner(signer);
        pass();
        location(fix(harness->getCurrentTime()));
        harvester->uploadHarvestData();
        // Written while the signer works: waits for the next upload.
        harness->now += 1;
        pass("while signing");
        location(fix(harness->getCurrentTime()));
    });
    pvtest::drain();
    auto bodies = rig.bodies("QJVeltrixCollectionServer_Pass");
    auto requests = rig.posted<qjp::QJPPassCollectionRequest>("QJVeltrixCollectionServer_Pass");
    ASSERT_EQ(requests.size(), 3u) << "home, work and main, also without records";
    int records = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        ASSERT_TRUE(requests[i].has_signature()) << i;
        EXPECT_TRUE(verifies(recordsOf(bodies[i], requests[i]), requests[i].signature())) << i;
        records += requests[i].passlocations_size();
    }
    EXPECT_EQ(records, 1);
    for (const auto& r : requests)
        if (r.passlocations_size() == 1) {
            EXPECT_EQ(r.passlocations(0).passtypeid(), "pass.type");
            EXPECT_EQ(r.passlocations(0).associatedstoreids_size(), 2);
        }

    rig.queue->sync([&] { harvester->uploadHarvestData(); });
    pvtest::drain();
    requests = rig.posted<qjp::QJPPassCollectionRequest>("QJVeltrixCollectionServer_Pass");
    ASSERT_EQ(requests.size(), 6u);
    std::vector<std::string> later;
    for (size_t i = 3; i < 6; ++i)
        for (const auto& p : requests[i].passlocations())
            later.push_back(p.passtypeid());
    EXPECT_EQ(later, std::vector<std::string>{"while signing"});
}

TEST_F(PassTest, ADisabledSignerUploadsUnsigned) {
    pvsim::SigningServer::setRefusing(true);
    rig.queue->sync([&] {
        make();
        harvester->setSigner(QJQuinceSigner::initInSilo(rig.silo));
        pass();
        location(fix(harness->getCurrentTime()));
        harvester->uploadHarvestData();
    });
    pvtest::drain();
    auto requests = rig.posted<qjp::QJPPassCollectionRequest>("QJVeltrixCollectionServer_Pass");
    ASSERT_EQ(requests.size(), 3u);
    int records = 0;
    for (const auto& r : requests) {
        EXPECT_FALSE(r.has_signature());
        records += r.passlocations_size();
    }
    EXPECT_EQ(records, 1);
}
