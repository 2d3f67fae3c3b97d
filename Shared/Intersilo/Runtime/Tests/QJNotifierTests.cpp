/*
 * Drives a notifier service end to end: clients on one silo register, through a vendor, with a
 * working object on another silo, and a callback records what each client hears as (notification,
 * value) pairs. Registrations and deliveries cross silos asynchronously, so the tests drain the
 * queues before they compare what was recorded with what was published. Publishing takes the
 * notifier's mutex and is done on the notifier's silo. Clients are destroyed before the service
 * retires, while there is still a notifier to forget them. The last tests follow the payload's
 * block: who shares it, when it is written again and how often its data is copied.
 */
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/Tests/QJIntersiloTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <optional>
#include <vector>

namespace {

// The numeric values show up in the expectations: a Beta delivery of 5 is recorded as {2, 5}, and
// Beta is named "Sample2" in the log lines.
enum class SampleNotification : int32_t { Alpha = 1, Beta = 2, Gamma = 3 };
// Counts the copies of the data it is part of (made or assigned).
int gSampleCopies = 0;
// Declares copy operations and therefore gets no implicit move, so moving a SampleData goes
// through the copy constructor or assignment here and is counted as well.
struct CopyCount {
    CopyCount() = default;
    CopyCount(const CopyCount&) { ++gSampleCopies; }
    CopyCount& operator=(const CopyCount&) {
        ++gSampleCopies;
        return *this;
    }
};
struct SampleData {
    int value = 0;
    CopyCount counted{};
};

// The working object of the sample service: counts its start and stop hooks.
class SampleNotifier : public QJNotifier<SampleNotification, SampleData, char, int> {
public:
    using QJNotifier::QJNotifier;
    std::string notificationName(SampleNotification n) override { return "Sample" + std::to_string(int(n)); }
    // Runs for the first registration of a notification, not for each client, so starts[n] stays
    // at 1 while a second client joins.
    bool registerForNotificationInternal(SampleNotification n) override {
        ++starts[n];
        return true;
    }
    bool unregisterForNotificationInternal(SampleNotification n) override {
        ++stops[n];
        return true;
    }
    // A registration of 99 is a relay: its deliveries stay with the notifying thread.
    bool leadsOn(const int& registration) const override { return registration == 99; }
    // Lets every delivery through and keeps the registration information it was offered with,
    // which is how the tests see that a client's information, such as 7 or 42, reached the
    // notifier.
    bool shouldNotifyClient(int, SampleNotification, const SampleData&, char&, int& registration) override {
        lastRegistration = registration;
        return true;
    }
    // Takes the mutex that notifyClientsWithData asserts is held. With cache true the data is
    // retained for later registrants; with cache false whatever was retained before is dropped
    // too. A client of -1 addresses all registered clients, another value just that one.
    void publish(SampleNotification n, int value, bool cache, int client = -1) {
        MutexLock lock(mutex());
        notifyClientsWithData(n, SampleData{value}, cache, client);
    }
    // Hands over a temporary under the same mutex. There is no cache argument because moved data
    // is not retained.
    void publishMoved(SampleNotification n, int value) {
        MutexLock lock(mutex());
        notifyClientsWithMovedData(n, SampleData{value});
    }
    // Retained data the notifier answers for Gamma from a state of its own, as the filtered location
    // controller answers its last confident fix, before Gamma has a record.
    bool getLastNotificationData(SampleNotification n, SampleData& out) override {
        if (n == SampleNotification::Gamma && ownState) {
            out.value = *ownState;
            return true;
        }
        // Other notifications, and Gamma while ownState is empty, are answered from what the base
        // class has retained.
        return QJNotifier::getLastNotificationData(n, out);
    }
    std::map<SampleNotification, int> starts, stops;
    // Stays at -1 until a delivery has been offered to a client.
    int lastRegistration = -1;
    std::optional<int> ownState;
};

// Ties the working object to the service's life: made when the service begins, shut down when it
// ends, and released only with the adapter. Between the last two it can still be called, which the
// shutdown test relies on.
class QJSampleNotifierAdapter : public QJNotifierServiceAdapter {
public:
    static QJSiloRef getSilo() {
        // One silo serves the whole process, so successive tests share it although each has its
        // own vendor and service; the drains in TearDown keep one test's work from running into
        // the next.
        static QJSiloRef sSilo = QJDispatchSilo::create("QJSampleNotifierSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        fWorker = std::make_shared<SampleNotifier>("SampleNotifier", universe());
        // Only a raw pointer is handed over; fWorker is what keeps the working object alive behind
        // it.
        setAdaptedNotifier(fWorker.get());
        PV_ASSERT(nullptr != notifier());
    }
    void endService() override { fWorker->shutdown(); }
    // The working object is torn down on its silo, wherever the adapter's last owner lets go.
    ~QJSampleNotifierAdapter() override {
        // The block has an empty body because owning the pointer is its whole purpose: the
        // reference goes away with the block. fWorker is null if the service never began.
        if (fWorker)
            getSilo()->async([worker = std::move(fWorker)] {});
    }
    std::shared_ptr<SampleNotifier> fWorker;
};

struct QJSampleNotifier_Type {
    using Notifier = QJNotifier<SampleNotification, SampleData, char, int>;
    class Client : public Notifier::Client {
    public:
        using Notifier::Client::Client;
        // The name given here is the one the vendor resolves to the adapter, and it must match the
        // name the fixture asks for in notifier().
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>("QJSampleNotifier", nullptr, callback, context, universe);
        }
    };
};

// Passed to the client as its bare context pointer, so it must stay in place until the deliveries
// queued for that client have drained.
struct Received {
    std::vector<std::pair<int, int>> items; // notification, value
    bool onClientSilo = true;
    QJSiloRef silo;
    std::vector<std::pair<int, int>>* order = nullptr; // shared by clients of one silo: tag, value
    int tag = 0;
    // Kept for comparison only: equal addresses show that two deliveries shared one block. They
    // are not dereferenced, since the block may be gone by then.
    std::vector<const void*> addresses; // of the data each delivery handed over
    bool changesItsCopy = false;        // the client changes its own copy of what it hears
};

void onSampleNotification(int zero, const SampleNotification& n, const SampleData& data, void* context) {
    auto* received = static_cast<Received*>(context);
    EXPECT_EQ(zero, 0);
    // Once false it stays false, so a single delivery on another silo is enough to fail a test,
    // however many correct ones follow. The silo must be set before the first delivery, which
    // newClient does.
    received->onClientSilo = received->onClientSilo &&
                             std::static_pointer_cast<QJDispatchSilo>(received->silo)->queue()->isCurrent();
    received->addresses.push_back(&data);
    if (received->changesItsCopy) {
        // The data is const and shared with the other clients, so the change is made on a local
        // copy: a published 7 is recorded as 1007 while the block still holds 7.
        SampleData mine = data;
        mine.value += 1000;
        received->items.push_back({int(n), mine.value});
    } else {
        received->items.push_back({int(n), data.value});
    }
    if (received->order)
        received->order->push_back({received->tag, data.value});
}

// A client that keeps every payload it hears, as a client still reading one does.
class HoldingClient : public QJSampleNotifier_Type::Client {
public:
    HoldingClient(void* context, const std::shared_ptr<QJIntersiloUniverse>& universe)
        : Client("QJSampleNotifier", nullptr, &onSampleNotification, context, universe) {}
    // Stores a reference to the payload before passing it on, so the block stays in use after the
    // delivery has returned. That is what makes the notifier leave it alone at its next
    // publication.
    void onNotification(int32_t notification, const QJNotifierDataRef& data) override {
        held.push_back(data);
        Client::onNotification(notification, data);
    }
    std::vector<QJNotifierDataRef> held;
};

// Gives each test a fresh vendor, client silo and universe, with the sample service started on
// demand by the first lookup or registration.
class QJNotifierTests : public ::testing::Test {
protected:
    void SetUp() override { QJRegisterServiceClass<QJSampleNotifierAdapter>("QJSampleNotifierAdapter"); }
    void TearDown() override {
        // The order matters. Destroying the clients first lets their forgetting reach a notifier
        // that still runs, and the drain completes it; then the services retire, and the second
        // drain runs the block that releases the working object.
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }

    QJSampleNotifier_Type::Client& newClient(Received& received) {
        received.silo = fClientSilo;
        fClients.push_back(
            QJSampleNotifier_Type::Client::create(&onSampleNotification, &received, fUniverse));
        // The reference stays good when more clients are added: the vector may move its
        // unique_ptrs, but not the clients they own.
        return *fClients.back();
    }
    HoldingClient& newHoldingClient(Received& received) {
        received.silo = fClientSilo;
        auto client = std::make_unique<HoldingClient>(&received, fUniverse);
        // Taken before the pointer is moved into fClients, which owns the client from then on.
        HoldingClient& held = *client;
        fClients.push_back(std::move(client));
        return held;
    }
    // Looks the service up, starting it if need be, and drains so that its start has finished. The
    // reference lives only as long as the adapter, so a test that retires the service has to hold
    // the adapter itself. Because it drains, it must not be called while a silo is blocked.
    SampleNotifier& notifier() {
        auto adapter = std::dynamic_pointer_cast<QJSampleNotifierAdapter>(
            fVendor->getServiceWithName("QJSampleNotifier"));
        pvtest::drain();
        return *adapter->fWorker;
    }
    // The work has run when sync returns, and the drain then carries out the deliveries it queued,
    // so a test can check its clients' records straight after this call.
    void onNotifierSilo(std::function<void(SampleNotifier&)> work) {
        SampleNotifier& n = notifier();
        QJSampleNotifierAdapter::getSilo()->sync([&] { work(n); });
        pvtest::drain();
    }

    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    QJSiloRef fClientSilo = QJDispatchSilo::create("NotifierClientSilo");
    // Built from the two members above it, so it has to be declared after them.
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fClientSilo, fVendor);
    std::vector<std::unique_ptr<QJSampleNotifier_Type::Client>> fClients;
};

} // namespace

TEST_F(QJNotifierTests, FirstRegistrationStartsAndLastUnregistrationStops) {
    Received a, b;
    auto& first = newClient(a);
    auto& second = newClient(b);
    first.registerForNotification(SampleNotification::Alpha);
    second.registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    EXPECT_EQ(notifier().starts[SampleNotification::Alpha], 1);
    // One of two registrations is left, so the stop hook must not run yet; it runs when the second
    // client goes.
    first.unregisterForNotification(SampleNotification::Alpha);
    pvtest::drain();
    EXPECT_EQ(notifier().stops[SampleNotification::Alpha], 0);
    second.unregisterForNotification(SampleNotification::Alpha);
    pvtest::drain();
    EXPECT_EQ(notifier().stops[SampleNotification::Alpha], 1);
    EXPECT_EQ(notifier().starts[SampleNotification::Alpha], 1);
}

// A registration's reply comes on the client's silo once the notifier holds the registration, its
// information with it: what the notifier posts from then on reaches the client.
TEST_F(QJNotifierTests, ARegistrationsReplyComesOnceItHolds) {
    Received a;
    SampleNotifier& n = notifier();
    int replies = 0;
    bool onClientSilo = false;
    newClient(a).registerForNotificationWithReply(
        SampleNotification::Beta,
        [&] {
            ++replies;
            onClientSilo = std::static_pointer_cast<QJDispatchSilo>(fClientSilo)->queue()->isCurrent();
        },
        QJNotifierData::copyOf(7));
    pvtest::drain();
    EXPECT_EQ(replies, 1);
    EXPECT_TRUE(onClientSilo);
    EXPECT_EQ(n.starts[SampleNotification::Beta], 1);
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Beta, 5, false); });
    EXPECT_EQ(a.items, (std::vector<std::pair<int, int>>{{2, 5}}));
    EXPECT_EQ(n.lastRegistration, 7);
}

TEST_F(QJNotifierTests, NotificationsReachEachClientOnItsSilo) {
    Received a;
    newClient(a).registerForNotification(SampleNotification::Beta);
    pvtest::drain();
    onNotifierSilo([](SampleNotifier& n) {
        n.publish(SampleNotification::Beta, 5, false);
        n.publish(SampleNotification::Gamma, 6, false); // nobody registered
    });
    // Only Beta's value arrives: the Gamma publication had no registration and was dropped without
    // touching this client.
    EXPECT_EQ(a.items, (std::vector<std::pair<int, int>>{{2, 5}}));
    EXPECT_TRUE(a.onClientSilo);
}

// A client that leads on changes only which thread delivers to it: clients sharing a silo still hear
// each notification in client order, and every client hears every notification in order.
TEST_F(QJNotifierTests, ALeadingClientIsDeliveredInItsPlace) {
    std::vector<std::pair<int, int>> order;
    Received a, b, c;
    int tag = 0;
    for (Received* r : {&a, &b, &c}) {
        r->order = &order;
        r->tag = ++tag;
    }
    newClient(a).registerForNotification(SampleNotification::Alpha);
    // Registration information of 99 makes leadsOn() true for b and c, while a registers without
    // it, so leading and ordinary clients are mixed on one silo.
    newClient(b).registerForNotification(SampleNotification::Alpha, QJNotifierData::copyOf(99));
    newClient(c).registerForNotification(SampleNotification::Alpha, QJNotifierData::copyOf(99));
    pvtest::drain();
    onNotifierSilo([](SampleNotifier& n) {
        for (int value = 1; value <= 3; ++value)
            n.publish(SampleNotification::Alpha, value, false);
    });
    // For three values and three clients the shared order must be (1,1), (2,1), (3,1), (1,2) and
    // so on up to (3,3): all tags for a value before the next value. Each client on its own must
    // hear 1, 2, 3.
    std::vector<std::pair<int, int>> expected, each;
    for (int value = 1; value <= 3; ++value) {
        each.push_back({1, value});
        for (int t = 1; t <= 3; ++t)
            expected.push_back({t, value});
    }
    EXPECT_EQ(order, expected);
    for (Received* r : {&a, &b, &c}) {
        EXPECT_EQ(r->items, each) << r->tag;
        EXPECT_TRUE(r->onClientSilo);
    }
}

TEST_F(QJNotifierTests, KeptDataIsHandedAtOnceToALaterRegistrant) {
    // Published before any client exists, so the 7 can reach the registrant below only through the
    // retained data.
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Alpha, 7, true); });
    Received a;
    auto& client = newClient(a);
    client.registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    EXPECT_EQ(a.items, (std::vector<std::pair<int, int>>{{1, 7}}));
    // Registering again (new registration info) keeps one registration and does not deliver again.
    client.registerForNotification(SampleNotification::Alpha, QJNotifierData::copyOf(42));
    pvtest::drain();
    EXPECT_EQ(a.items.size(), 1u);
    // Published without caching, which also drops the retained 7. That is why b, registering
    // afterwards, hears nothing, neither 7 nor 8.
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Alpha, 8, false); });
    EXPECT_EQ(notifier().lastRegistration, 42);
    // Not kept: a later registrant gets nothing until the next notification.
    client.unregisterForNotification(SampleNotification::Alpha);
    Received b;
    newClient(b).registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    EXPECT_TRUE(b.items.empty());

    // Kept data outlives the last client.
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Alpha, 9, true); });
    // Leaves Alpha without any client, so c can only be given the 9 from what the notifier itself
    // retained.
    fClients.clear();
    pvtest::drain();
    Received c;
    newClient(c).registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    EXPECT_EQ(c.items, (std::vector<std::pair<int, int>>{{1, 9}}));
}

TEST_F(QJNotifierTests, TheFirstRegistrantHearsWhatIsRetainedAsALaterOneDoes) {
    // Nothing published and nothing retained yet: an early client hears the first record when it comes.
    Received early;
    newClient(early).registerForNotification(SampleNotification::Beta);
    pvtest::drain();
    EXPECT_TRUE(early.items.empty());
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Beta, 3, true); });
    EXPECT_EQ(early.items, (std::vector<std::pair<int, int>>{{2, 3}}));

    // Retained data the notifier answers before the notification has a record: its first client hears
    // it at registration (the registration makes the record), and so does a later one.
    onNotifierSilo([](SampleNotifier& n) { n.ownState = 11; });
    Received first, later;
    newClient(first).registerForNotification(SampleNotification::Gamma);
    pvtest::drain();
    EXPECT_EQ(first.items, (std::vector<std::pair<int, int>>{{3, 11}}));
    newClient(later).registerForNotification(SampleNotification::Gamma);
    pvtest::drain();
    EXPECT_EQ(later.items, (std::vector<std::pair<int, int>>{{3, 11}}));
    // The later client's registration was answered to that client alone; the first one did not
    // hear 11 a second time.
    EXPECT_EQ(first.items.size(), 1u);
    EXPECT_EQ(notifier().starts[SampleNotification::Gamma], 1);
}

TEST_F(QJNotifierTests, RemovingAClientStopsEveryNotificationItWasAloneOn) {
    Received a;
    auto& client = newClient(a);
    for (auto n : {SampleNotification::Alpha, SampleNotification::Beta, SampleNotification::Gamma})
        client.registerForNotification(n);
    pvtest::drain();
    // No unregistration is asked for: destroying the client has to release all three
    // registrations, and as each was the only one for its notification, each stop hook runs once.
    fClients.clear(); // the client forgets itself
    pvtest::drain();
    for (auto n : {SampleNotification::Alpha, SampleNotification::Beta, SampleNotification::Gamma})
        EXPECT_EQ(notifier().stops[n], 1);
}

TEST_F(QJNotifierTests, AClientGoneWithoutForgettingLeavesNothingBehind) {
    Received a;
    auto& client = newClient(a);
    client.registerForNotification(SampleNotification::Beta);
    pvtest::drain();
    // Drop the proxy without forget: the coparty (initiator half) goes with it.
    const_cast<std::shared_ptr<QJNotifierServiceProtocol>&>(client.proxy()).reset();
    pvtest::drain();
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Beta, 1, false); });
    EXPECT_TRUE(a.items.empty());
    // The stop hook ran although the client neither unregistered nor forgot itself, so losing its
    // coparty was enough to remove the registration.
    EXPECT_EQ(notifier().stops[SampleNotification::Beta], 1);
}

TEST_F(QJNotifierTests, AQueuedDeliveryToADestroyedClientIsDropped) {
    Received a;
    newClient(a).registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    // Fetched before the gate goes up, because notifier() drains and a drain cannot finish while
    // the client's silo is blocked.
    SampleNotifier& n = notifier();
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Holds up the client's silo so that the delivery published next has to queue behind this
    // block. The future is shared because the block must be copyable.
    fClientSilo->async([gate] { gate.wait(); });
    // Uses the silo directly, as onNotifierSilo would drain and wait for the gate that is released
    // only further down.
    QJSampleNotifierAdapter::getSilo()->sync([&] { n.publish(SampleNotification::Alpha, 3, false); });
    fClients.clear(); // destroyed while the delivery waits on its silo
    // The delivery gets its turn only now, when its client is already gone; the record staying
    // empty shows that it was dropped.
    release.set_value();
    pvtest::drain();
    EXPECT_TRUE(a.items.empty());
}

TEST_F(QJNotifierTests, NotifyingOneClientThatHasDeregistered) {
    Received a;
    auto& client = newClient(a);
    client.registerForNotification(SampleNotification::Alpha);
    client.unregisterForNotification(SampleNotification::Alpha);
    pvtest::drain();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJLegacyLineCapture legacy;
    // Neither notification has a registered client at this point, so both publications end without
    // a delivery.
    onNotifierSilo([](SampleNotifier& n) {
        n.publish(SampleNotification::Alpha, 1, false); // no clients: nothing
        n.publish(SampleNotification::Beta, 1, false);
    });
    Received b;
    newClient(b).registerForNotification(SampleNotification::Beta);
    pvtest::drain();
    // Addresses client 1 alone. That is not b's client: b is registered for Beta and still hears
    // nothing, and the log says that client 1 has deregistered.
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Beta, 2, false, 1); });
    EXPECT_TRUE(log.contains("; client 1 has deregistered, not notifying "));
    EXPECT_EQ(legacy.levelOf("SampleNotifier; client 1 has deregistered, not notifying Sample2\n"), 2);
    EXPECT_TRUE(b.items.empty());
}

TEST_F(QJNotifierTests, RefusalsAfterShutdown) {
    Received a;
    auto& client = newClient(a);
    client.registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    SampleNotifier& n = notifier();
    // Holding the adapter keeps its working object alive, so n can still be called after the
    // service has been retired and shut down.
    auto keep = fVendor->getServiceWithName("QJSampleNotifier"); // the notifier outlives its retirement here
    fVendor->retireServiceWithName("QJSampleNotifier");
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Works on the n already in hand; onNotifierSilo would ask the vendor again for the service
    // that was just retired.
    QJSampleNotifierAdapter::getSilo()->sync([&] {
        // After shutdown addClient answers -1 instead of an id, and the two registration calls
        // answer false.
        EXPECT_EQ(n.addClient({}), -1);
        EXPECT_FALSE(n.registerForNotification(1, SampleNotification::Beta));
        EXPECT_FALSE(n.unregisterForNotification(1, SampleNotification::Alpha));
        n.listClients();
    });
    EXPECT_TRUE(log.contains("; already shutdown; not listing clients"));
    EXPECT_EQ(n.stops[SampleNotification::Alpha], 0); // shutdown runs no stop hooks
}

TEST_F(QJNotifierTests, UnknownClientsAreLogged) {
    pvtest::LogCapture log;
    QJLegacyLineCapture legacy;
    // Uses ids that no client was given. Each call logs a line with its own id, and for
    // removeClient, whose result is not looked at, that line is the only sign of the refusal.
    onNotifierSilo([](SampleNotifier& n) {
        EXPECT_FALSE(n.registerForNotification(77, SampleNotification::Alpha));
        n.removeClient(78);
        EXPECT_FALSE(n.clientRegistered(79, SampleNotification::Alpha));
    });
    for (int client : {77, 78, 79}) {
        const std::string line = "SampleNotifier; client " + std::to_string(client) + " does not exist";
        EXPECT_TRUE(log.contains(line));
        EXPECT_EQ(legacy.levelOf(line + "\n"), 0) << "the same line in the legacy log";
    }
}

TEST_F(QJNotifierTests, NotifyingWithoutTheMutexStopsTheProcess) {
    SampleNotifier& n = notifier();
    // Calls notifyClientsWithData directly instead of through publish(), which would have taken
    // the mutex. The call is made on the notifier's own silo, so the missing lock is the only
    // condition broken.
    QJ_EXPECT_ASSERT(QJSampleNotifierAdapter::getSilo()->sync(
                         [&] { n.notifyClientsWithData(SampleNotification::Alpha, SampleData{}, false); }),
                     "RUX assertion failed");
}

TEST_F(QJNotifierTests, ClientsOfALocalNotifier) {
    // A notifier on the client's own silo, reached without the vendor.
    std::shared_ptr<SampleNotifier> local;
    std::unique_ptr<QJSampleNotifier_Type::Notifier::Client> client;
    Received a;
    // Set by hand because this client is not made by newClient(), and the callback needs it to
    // check the silo.
    a.silo = fClientSilo;
    fClientSilo->sync([&] {
        local = std::make_shared<SampleNotifier>("LocalNotifier", fUniverse);
        client = std::make_unique<QJSampleNotifier_Type::Notifier::Client>(*local, &onSampleNotification, &a,
                                                                           fUniverse);
        client->registerForNotification(SampleNotification::Gamma);
    });
    pvtest::drain();
    fClientSilo->sync([&] { local->publish(SampleNotification::Gamma, 4, false); });
    pvtest::drain();
    EXPECT_EQ(a.items, (std::vector<std::pair<int, int>>{{3, 4}}));
    fClientSilo->sync([&] {
        // The client was made with a reference to the notifier, so it goes first. Both are
        // destroyed on the silo they were made on.
        client.reset();
        local.reset();
    });
    pvtest::drain();
}

// Data moved into the delivery reaches every client as copied data does, and replaces what was kept.
TEST_F(QJNotifierTests, MovedDataReachesEveryClientAndIsNotKept) {
    // Retains a 1 first, so that the test can tell moved data that replaces it from moved data
    // that merely leaves it there.
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Alpha, 1, true); });
    Received a, b;
    newClient(a).registerForNotification(SampleNotification::Alpha);
    newClient(b).registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    onNotifierSilo([](SampleNotifier& n) {
        n.publishMoved(SampleNotification::Alpha, 2);
        n.publishMoved(SampleNotification::Beta, 3); // nobody registered
    });
    // The 1 was handed over at registration and the 2 came with the moved publication. The moved
    // Beta value had no registration and was dropped.
    EXPECT_EQ(a.items, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}}));
    EXPECT_EQ(b.items, a.items);
    EXPECT_TRUE(a.onClientSilo);
    Received c;
    newClient(c).registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    EXPECT_TRUE(c.items.empty()) << "what was kept is gone, as after an uncached copy";
}

TEST(QJNotifierDataTests, AnOwnedValueIsDestroyedOnceWithItsPayload) {
    auto counted = std::make_shared<int>(5);
    {
        auto payload = QJNotifierData::ownerOf(std::vector<std::shared_ptr<int>>{counted, counted});
        // One reference is the local one and two are the vector's elements inside the payload.
        EXPECT_EQ(counted.use_count(), 3);
        EXPECT_EQ(payload->dataAs<std::vector<std::shared_ptr<int>>>()->size(), 2u);
    }
    // Back to the local reference alone: both elements were released with the payload.
    EXPECT_EQ(counted.use_count(), 1);
}

TEST(QJNotifierDataTests, DestructorRunsOnceWhenInvalidatedOrDestroyed) {
    int runs = 0;
    {
        // The cleanup function is independent of the data pointer and runs even though that is
        // null. The second invalidate() and the destruction that follows must not run it again.
        auto data = std::make_shared<QJNotifierData>(nullptr, [&runs] { ++runs; });
        data->invalidate();
        data->invalidate();
    }
    EXPECT_EQ(runs, 1);
    {
        // Never invalidated, so here the destruction itself has to run the function, taking the
        // count from 1 to 2.
        QJNotifierData data(nullptr, [&runs] { ++runs; });
    }
    EXPECT_EQ(runs, 2);
}

TEST(QJNotificationEntryTests, WithDebugLinesOnTheEntryIsAnActivityAndALine) {
    QJSiloRef silo = QJDispatchSilo::create("NotificationEntrySilo");
    int owner = 0;
    // The same entry is made with debug logging off and on: off leaves neither an activity nor a
    // line, on gives both.
    for (bool debug : {false, true}) {
        pvtest::LogCapture log({}, debug ? std::optional<PVLogType>(kPVLogTypeDebug) : std::nullopt);
        std::string inside;
        silo->sync([&] {
            QJNotificationEntry entry("QJSample::onNotification", *silo, &owner);
            // Read while the entry is alive, since the activity belongs to the entry's scope. Its
            // name is the entry's own with "QJ: " in front.
            inside = PVTraceActivity::current();
        });
        EXPECT_EQ(inside, debug ? "QJ: QJSample::onNotification" : "");
        EXPECT_EQ(log.contains("{\"msg\":\"QJSample::onNotification\", \"event\":\"activity\", \"this\":\""),
                  debug);
    }
}

// The retained data and the clients' deliveries are one block: a client's change to its own copy
// reaches neither another client nor what a later registrant is handed.
TEST_F(QJNotifierTests, AClientChangingItsCopyChangesNeitherAnotherClientsNorTheRetainedData) {
    Received changing, plain;
    changing.changesItsCopy = true;
    newClient(changing).registerForNotification(SampleNotification::Alpha);
    newClient(plain).registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Alpha, 7, true); });
    EXPECT_EQ(changing.items, (std::vector<std::pair<int, int>>{{1, 1007}}));
    EXPECT_EQ(plain.items, (std::vector<std::pair<int, int>>{{1, 7}}));
    ASSERT_EQ(changing.addresses.size(), 1u);
    // Comparing the values could not show this, as separate copies would hold equal ones; equal
    // addresses prove that both clients were given the same block.
    EXPECT_EQ(changing.addresses, plain.addresses) << "one payload for every client";
    Received later;
    newClient(later).registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    // The later registrant gets the retained 7, not 1007, so the first client's change stayed in
    // its own copy.
    EXPECT_EQ(later.items, (std::vector<std::pair<int, int>>{{1, 7}}));
}

// At a steady flow the retained block is written again in place; while a client still holds a
// payload, the next publication makes a new one and the held one keeps what it was shared with.
TEST_F(QJNotifierTests, ARetainedPayloadIsWrittenAgainOnlyWhenNobodyElseHoldsIt) {
    Received a;
    newClient(a).registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Alpha, 1, true); });
    // After the drain nobody but the notifier holds the first block, so the 2 is written into it
    // and the client sees the same address twice.
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Alpha, 2, true); });
    ASSERT_EQ(a.addresses.size(), 2u);
    EXPECT_EQ(a.addresses[0], a.addresses[1]) << "the retained block, reused";

    Received h;
    HoldingClient& holding = newHoldingClient(h);
    // Registering hands this client the retained 2 and it keeps that block, so publishing 3 needs
    // a new one; it keeps that as well, so 4 needs another.
    holding.registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Alpha, 3, true); });
    onNotifierSilo([](SampleNotifier& n) { n.publish(SampleNotification::Alpha, 4, true); });
    EXPECT_EQ(a.items, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 3}, {1, 4}}));
    EXPECT_EQ(h.items, (std::vector<std::pair<int, int>>{{1, 2}, {1, 3}, {1, 4}}));
    ASSERT_EQ(holding.held.size(), 3u);
    // held is {2, 3, 4}, so index 1 is the payload of 3, which was still held when 4 was
    // published.
    EXPECT_EQ(holding.held[1]->dataAs<SampleData>()->value, 3) << "a held payload is not written again";
    EXPECT_NE(holding.held[1]->data(), holding.held[2]->data());
    // The fourth delivery to a and the third to the holding client are the same publication, 4,
    // and share one block even though it was newly made.
    EXPECT_EQ(a.addresses[3], holding.held[2]->data());
    Received later;
    newClient(later).registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    EXPECT_EQ(later.items, (std::vector<std::pair<int, int>>{{1, 4}}));
}

// A publication copies its data once, into the block that the retained data and every client share.
TEST_F(QJNotifierTests, APublicationCopiesItsDataOnceForTheRetainedDataAndEveryClient) {
    Received a, b;
    newClient(a).registerForNotification(SampleNotification::Alpha);
    newClient(b).registerForNotification(SampleNotification::Alpha);
    pvtest::drain();
    for (int value = 1; value <= 3; ++value) {
        // Reset after the registrations have drained, and again for each round, so that only the
        // copies of one publication are counted.
        gSampleCopies = 0;
        onNotifierSilo([value](SampleNotifier& n) { n.publish(SampleNotification::Alpha, value, true); });
        // With two clients and the retained data, a copy for each would give 3. Constructing a new
        // block and assigning to a reused one both count, so the result is 1 in each round.
        EXPECT_EQ(gSampleCopies, 1) << value;
    }
    EXPECT_EQ(a.items, (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {1, 3}}));
    EXPECT_EQ(b.items, a.items);
}
