/*
 * Checks how a service vendor looks up, starts, shares, records and retires services, and how the
 * service base class guards its own set-up. A test registers a Sample<N> class under a name, asks
 * a vendor for that name, and then reads what the instance recorded in its event list and what the
 * class counted. The silo and the counters are static for a given N and so outlive a vendor, while
 * the events belong to one instance. Messages and service callbacks run on the silo's queue, so
 * tests drain before they read events. The last tests take the base class without the fixture,
 * down to the chain that ends the process.
 */
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Intersilo/Runtime/Tests/Fixtures/QJIntersiloTestProtocol.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/Tests/QJIntersiloTestSupport.h"
#include "Shared/Motion/Msl/JXMsl.h"

#include "Platform/Time/PVTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include <fstream>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

// A family of service classes, each with its own silo and counters.
template <int N> class Sample : public QJIntersiloService, public QJIntersiloTestProtocol {
public:
    // Hands the base class two descriptors, the protocol the service answers and the one its
    // clients answer. Both are needed: with a null second one the vendor gives no service, as
    // AServiceWithoutBothProtocolsIsRefused shows.
    Sample()
        : QJIntersiloService(&QJIntersiloTestProtocol::protocolDescriptor(),
                             &QJIntersiloTestClientProtocol::protocolDescriptor()) {
        // Counting in the constructor also catches an instance that is built and then thrown away,
        // which comparing the returned pointers would miss.
        ++sConstructed;
    }
    // The static local makes one silo per N on the first call, so instances from different vendors
    // and repeated runs share it. Sample<10> gets "VendorSample10Silo". Work left on it would
    // therefore outlast the test that queued it.
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("VendorSample" + std::to_string(N) + "Silo");
        return sSilo;
    }
    // Blocks the caller until the work has run, so it must not be called from the silo itself: a
    // sync into a silo from inside it asserts.
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    static bool isSupported() { return sSupported; }

    // The flag is combined with its old value, so one callback off the silo leaves it false for
    // good. The cast is unchecked and relies on getSilo having made a QJDispatchSilo.
    void beginService() override {
        onSilo = onSilo && std::static_pointer_cast<QJDispatchSilo>(silo())->queue()->isCurrent();
        events.push_back("begin");
    }
    void endService() override {
        onSilo = onSilo && std::static_pointer_cast<QJDispatchSilo>(silo())->queue()->isCurrent();
        events.push_back("end");
    }
    // Puts the message text in the same list as "begin" and "end", so one comparison shows both
    // what arrived and in what order.
    void startThing(int32_t, std::string name) override { events.push_back(name); }
    // Replies with N, so the number tells which class answered: 22 can come from Sample<22> but
    // not from Sample<23>.
    void fetchCountWithReply(QJReply<void(int32_t, std::string)> reply) override { reply(N, "sample"); }
    int32_t syncgetCount() override { return N; }
    void registerClient(std::shared_ptr<QJIntersiloTestClientProtocol>) override {}
    void tellClients(int32_t) override {}
    void touchRecord(QJIntersiloTestRecord, double) override {}

    // Atomic because the vendor may be asked from several threads at once, as in the test with
    // eight racing requests.
    static inline std::atomic<int> sConstructed{0};
    static inline bool sSupported = true;
    std::vector<std::string> events;
    // Starts true, so it says that no callback has run off the silo, which also holds when none
    // has run. Check the events beside it.
    bool onSilo = true;
};

// A class without a silo of its own.
class SiloLess : public Sample<90> {
public:
    // Hides the static function of Sample<90>; nothing here is virtual. It takes effect because
    // the class is registered as SiloLess itself and not through its base.
    static QJSiloRef getSilo() { return nullptr; }
};

// A constructor that breaks the rule.
class Impatient : public Sample<91> {
public:
    // Calls the shared vendor, not the one that is constructing the object, so the rule has to
    // hold across vendors. The Sample<91> part is already built when this runs.
    Impatient() { QJServiceVendor::sharedInstance()->isServiceRunning("anything"); }
};

// A legacy log that only says when it is flushed.
const QJCommonLegacyLogHooks kFlushSayingHooks = {
    nullptr, nullptr, nullptr, [] { fprintf(stderr, "legacy log flushed\n"); }, nullptr, nullptr,
};

// Counting starts again with each test's registration, so a repeated run counts its own constructions.
template <int N> const QJIntersiloServiceClass* registerSample(const std::string& name) {
    Sample<N>::sConstructed = 0;
    QJRegisterServiceClass<Sample<N>>(name);
    // Gives back the registry's own record for the name, which the fatally blocked test uses as a
    // link of its chain.
    return QJIntersiloServiceRegistry::find(name);
}

// Yields null for a null service and for one made from another N.
template <int N> std::shared_ptr<Sample<N>> as(const std::shared_ptr<QJIntersiloService>& service) {
    return std::dynamic_pointer_cast<Sample<N>>(service);
}

class QJServiceVendorTests : public ::testing::Test {
protected:
    // Retires first and drains afterwards, so that work which retirement leaves on the static
    // silos is finished before the next test uses them.
    void TearDown() override {
        for (auto& vendor : fVendors)
            vendor->retireAllServices();
        pvtest::drain();
    }
    // The vector keeps a reference to the new vendor, which lets TearDown retire its services even
    // if the test has dropped its own pointer.
    std::shared_ptr<QJServiceVendor> newVendor() { return fVendors.emplace_back(QJServiceVendor::create()); }
    // Must stay declared before fVendor. Members are initialised in declaration order, and the
    // initialiser of fVendor calls newVendor, which appends to this vector.
    std::vector<std::shared_ptr<QJServiceVendor>> fVendors;
    std::shared_ptr<QJServiceVendor> fVendor = newVendor();
};

} // namespace

// Taken together the cases fix the order: the name with Vantaged, then with VantagedAdapter, then
// the plain name, then with Adapter. QJOrderB has the first three candidates and gets
// QJOrderBVantaged; QJOrderD lacks the first and gets QJOrderDVantagedAdapter ahead of its plain
// class.
TEST_F(QJServiceVendorTests, ClassesAreLookedUpInOrder) {
    registerSample<1>("QJOrderA");
    registerSample<2>("QJOrderAAdapter");
    registerSample<3>("QJOrderBVantaged");
    registerSample<4>("QJOrderBVantagedAdapter");
    registerSample<5>("QJOrderB");
    registerSample<6>("QJOrderCAdapter");
    registerSample<7>("QJOrderDVantagedAdapter");
    registerSample<8>("QJOrderD");
    struct Case {
        const char* name;
        const char* used;
    };
    for (const auto& c : std::vector<Case>{{"QJOrderA", "QJOrderA"},
                                           {"QJOrderB", "QJOrderBVantaged"},
                                           {"QJOrderC", "QJOrderCAdapter"},
                                           {"QJOrderD", "QJOrderDVantagedAdapter"}}) {
        SCOPED_TRACE(c.name);
        auto service = fVendor->getServiceWithName(c.name);
        ASSERT_NE(service, nullptr);
        // The class record carries the name that was found, not the one asked for: a request for
        // QJOrderC reports QJOrderCAdapter.
        EXPECT_EQ(service->serviceClass()->name, c.used);
        EXPECT_EQ(fVendor->getServiceWithName(c.name), service);
        // The running check takes the requested name, even where the class behind it has a longer
        // one.
        EXPECT_TRUE(fVendor->isServiceRunning(c.name));
    }
}

TEST_F(QJServiceVendorTests, ServicesStartOnTheirSiloBeforeAnyMessage) {
    registerSample<10>("QJStarting");
    auto proxy = fVendor->proxyForService<QJIntersiloTestProtocol>("QJStarting");
    ASSERT_NE(proxy, nullptr);
    // The message is sent straight after the proxy is made, with no drain between, so "begin" can
    // come first only if the start was queued ahead of it.
    proxy->startThing(1, "first message");
    pvtest::drain();
    auto service = as<10>(fVendor->getServiceWithName("QJStarting"));
    EXPECT_EQ(service->events, (std::vector<std::string>{"begin", "first message"}));
    EXPECT_TRUE(service->onSilo);
    EXPECT_TRUE(service->valid());
    EXPECT_EQ(fVendor->getSiloForService("QJStarting"), Sample<10>::getSilo());
    EXPECT_EQ(service->universe()->silo(), Sample<10>::getSilo());
    EXPECT_EQ(service->universe()->vendor(), fVendor);
    EXPECT_EQ(proxy->syncgetCount(), 10);
}

// The first name is registered and the second is not, yet both get the same refusal, hence the
// count of 2. Such a class can still be reached through a replacement map, as QJPlainMock is in a
// later test.
TEST_F(QJServiceVendorTests, TestAndMockNamesAreRefused) {
    registerSample<11>("QJWifiServiceTest");
    pvtest::LogCapture log;
    EXPECT_EQ(fVendor->getServiceWithName("QJWifiServiceTest"), nullptr);
    EXPECT_EQ(fVendor->proxyForService("QJWifiServiceMock"), nullptr);
    EXPECT_EQ(log.count("Test and Mock services may only be looked up indirectly"), 2u);
    // The absence of the lookup message shows that the name is refused before a lookup begins.
    EXPECT_FALSE(log.contains("Looking up service identified by name"));
    // Lower case is a plain name.
    registerSample<12>("QJtestish");
    EXPECT_NE(fVendor->getServiceWithName("QJtestish"), nullptr);
}

TEST_F(QJServiceVendorTests, UnavailableNames) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    EXPECT_EQ(fVendor->getServiceWithName("QJNoSuchClass"), nullptr);
    EXPECT_TRUE(log.contains("Tried to look up a service by name that doesn't exist"));
    // Has to be cleared before the first request, because the outcome of that request sticks to
    // the name.
    Sample<13>::sSupported = false;
    registerSample<13>("QJUnsupported");
    // Registered directly, since registerSample can only register a Sample<N> and would bring back
    // the inherited silo.
    QJRegisterServiceClass<SiloLess>("QJSiloLess");
    for (const char* name : {"QJUnsupported", "QJSiloLess"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fVendor->getServiceWithName(name), nullptr);
        EXPECT_FALSE(fVendor->isServiceEnabled(name));
    }
    // Once unavailable, for good, even when the class becomes supported.
    Sample<13>::sSupported = true;
    EXPECT_EQ(fVendor->getServiceWithName("QJUnsupported"), nullptr);
    EXPECT_TRUE(log.contains("Unavailable service requested"));
    EXPECT_TRUE(log.contains("Trying to start an unavailable service"));
    // Support is decided before construction, so neither request for QJUnsupported may have built
    // an object.
    EXPECT_EQ(Sample<13>::sConstructed, 0);
}

TEST_F(QJServiceVendorTests, ConcurrentFirstRequestsInitialiseOnce) {
    registerSample<14>("QJRaced");
    const int constructed = Sample<14>::sConstructed; // a repeated run made one already
    // Sized in advance so that each thread writes an element of its own. Nothing is reallocated
    // and no lock is needed, provided the threads are joined before the elements are read.
    std::vector<std::shared_ptr<QJIntersiloService>> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = fVendor->getServiceWithName("QJRaced"); });
    for (auto& t : threads)
        t.join();
    for (const auto& s : got)
        EXPECT_EQ(s, got[0]);
    EXPECT_EQ(Sample<14>::sConstructed, constructed + 1);
    pvtest::drain();
    // Eight requests must also lead to a single start: a second "begin" would fail here even if
    // the constructor had run once.
    EXPECT_EQ(as<14>(got[0])->events, (std::vector<std::string>{"begin"}));
}

TEST_F(QJServiceVendorTests, RetirementEndsTheServiceAndDropsQueuedMessages) {
    registerSample<15>("QJRetired");
    auto proxy = fVendor->proxyForService<QJIntersiloTestProtocol>("QJRetired");
    auto service = as<15>(fVendor->getServiceWithName("QJRetired"));
    // Lets "begin" run before the silo is blocked, so the later list shows what happened to the
    // message alone.
    pvtest::drain();
    // A message queued behind a busy silo, then the retirement queued behind it by a waiting caller.
    std::promise<void> release;
    // A shared future can be copied into the block, which a plain future cannot.
    auto gate = release.get_future().share();
    Sample<15>::getSilo()->async([gate] { gate.wait(); });
    proxy->startThing(1, "queued");
    // Needs its own thread: retirement waits for the silo, and the silo waits for the release
    // below. Called from the test thread it would never return.
    std::thread retirer([&] { fVendor->retireServiceWithName("QJRetired"); });
    // Waits until the vendor has taken up the retirement. Releasing the silo earlier could let the
    // queued message run before the retirement had begun.
    while (fVendor->isServiceRunning("QJRetired"))
        std::this_thread::yield();
    service->setValid(false); // what the retirement will do; the queued message must find it invalid
    release.set_value();
    retirer.join();
    pvtest::drain();
    // "queued" is missing because the message found the service invalid, while "end" still ran
    // after it.
    EXPECT_EQ(service->events, (std::vector<std::string>{"begin", "end"}));
    EXPECT_FALSE(service->valid());
    EXPECT_EQ(fVendor->getServiceWithName("QJRetired"), nullptr);
    EXPECT_FALSE(fVendor->isServiceRunning("QJRetired"));
    // A retired name stays enabled although it can no longer be started or proxied. That differs
    // from an unavailable name, for which isServiceEnabled is false.
    EXPECT_TRUE(fVendor->isServiceEnabled("QJRetired"));
    EXPECT_EQ(fVendor->proxyForService("QJRetired"), nullptr);
}

TEST_F(QJServiceVendorTests, RetiringANameNeverStartedMakesItUnavailable) {
    registerSample<16>("QJNeverStarted");
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Retiring a name that was not started logs a warning and still closes the name, so the
    // request after it must not build an object.
    fVendor->retireServiceWithName("QJNeverStarted");
    EXPECT_TRUE(log.contains("#Warning Service retired redundantly or without ever having been started"));
    EXPECT_EQ(fVendor->getServiceWithName("QJNeverStarted"), nullptr);
    EXPECT_EQ(Sample<16>::sConstructed, 0);
}

TEST_F(QJServiceVendorTests, ReplacementMapAndItsMissBehaviours) {
    registerSample<17>("QJPlainMock");
    registerSample<18>("QJOther");
    pvtest::LogCapture log;
    // The key is the name asked for and the value the class name to use. The Mock name passes here
    // because it is reached through the map and not asked for directly.
    fVendor->setServiceReplacementMap({{"QJPlain", "QJPlainMock"}}, QJServiceVendor::kMissBehaviorSameName);
    auto replaced = fVendor->getServiceWithName("QJPlain");
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->serviceClass()->name, "QJPlainMock");
    EXPECT_NE(fVendor->getServiceWithName("QJOther"), nullptr); // behaviour 0: itself

    // A fresh vendor is needed: fVendor has already started services, and a map that fails them
    // would assert.
    auto failing = newVendor();
    failing->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorFail);
    EXPECT_EQ(failing->getServiceWithName("QJOther"), nullptr);
    EXPECT_TRUE(log.contains("Service replacement map does not include requested service"));
    EXPECT_FALSE(failing->isServiceEnabled("QJOther"));

    auto unsupported = newVendor();
    unsupported->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
    // The miss closes the name for this vendor. It starts no service, so setting a map again below
    // raises no disagreement.
    EXPECT_EQ(unsupported->getServiceWithName("QJOther"), nullptr);
    // The name is now unavailable, and the unsupported placeholder keeps it so.
    unsupported->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
    EXPECT_EQ(unsupported->getServiceWithName("QJOther"), nullptr);
}

TEST_F(QJServiceVendorTests, NamesMappedToOneClassShareTheService) {
    registerSample<19>("QJSharedImpl");
    const int constructed = Sample<19>::sConstructed; // a repeated run made one already
    fVendor->setServiceReplacementMap({{"QJNameOne", "QJSharedImpl"}, {"QJNameTwo", "QJSharedImpl"}},
                                      QJServiceVendor::kMissBehaviorSameName);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    auto one = fVendor->getServiceWithName("QJNameOne");
    // The second name leads to the class already started for the first, so the instance is reused
    // and the count rises by one, not two.
    auto two = fVendor->getServiceWithName("QJNameTwo");
    EXPECT_EQ(one, two);
    EXPECT_EQ(Sample<19>::sConstructed, constructed + 1);
    EXPECT_TRUE(log.contains("Reusing replacement service under new name"));
}

TEST_F(QJServiceVendorTests, ReplacementMapMustAgreeAboutStartedServices) {
    registerSample<20>("QJStarted");
    registerSample<21>("QJStartedMock");
    // The service has to be running first, since the agreement is demanded for started services.
    ASSERT_NE(fVendor->getServiceWithName("QJStarted"), nullptr);
    // The new map would move a running QJStarted to another class. The next call would leave it
    // with no class at all, which has its own message.
    QJ_EXPECT_ASSERT(fVendor->setServiceReplacementMap({{"QJStarted", "QJStartedMock"}},
                                                       QJServiceVendor::kMissBehaviorSameName),
                     "Old and new mappings and behaviors must agree about any service which has started");
    QJ_EXPECT_ASSERT(fVendor->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorFail),
                     "Existing services must not fail to map under new mapping and behavior");
}

TEST_F(QJServiceVendorTests, ConstructorsMustNotCallTheVendor) {
    QJRegisterServiceClass<Impatient>("QJImpatient");
    QJ_EXPECT_ASSERT(fVendor->getServiceWithName("QJImpatient"),
                     "Service constructors must not call the service vendor; do that work in beginService");
}

TEST_F(QJServiceVendorTests, ProxyOnBehalfOfAClientRepliesOnTheClientsSilo) {
    registerSample<22>("QJAsked");
    registerSample<23>("QJAsker");
    // The first name is the service being asked, the second the one on whose behalf the proxy is
    // made.
    auto proxy = fVendor->proxyForService("QJAsked", "QJAsker");
    ASSERT_NE(proxy, nullptr);
    auto asker = fVendor->getServiceWithName("QJAsker");
    EXPECT_EQ(proxy->delegate(), asker);
    bool onAskerSilo = false;
    int32_t answer = 0;
    // The reply captures locals by reference, so the drain below must come before the test
    // returns.
    proxy->as<QJIntersiloTestProtocol>()->fetchCountWithReply([&](int32_t count, std::string) {
        onAskerSilo = std::static_pointer_cast<QJDispatchSilo>(Sample<23>::getSilo())->queue()->isCurrent();
        answer = count;
    });
    pvtest::drain();
    EXPECT_TRUE(onAskerSilo);
    // 22 is the N of the service asked, while the flag was set on the silo of Sample<23>: the
    // answer was made by one and delivered on the silo of the other.
    EXPECT_EQ(answer, 22);
}

TEST_F(QJServiceVendorTests, RecordingConfiguration) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    // An empty map means no recording, so there is no path to return.
    EXPECT_FALSE(fVendor->setRecordingTriggerMap({}, root.path() + "/rec").has_value());
    auto path =
        fVendor->setRecordingTriggerMap({{"QJClientR", "QJServiceS QJServiceT"}}, root.path() + "/rec");
    ASSERT_TRUE(path.has_value());
    // Searching backwards from position 0 can match only there, so a result of 0 means the path
    // starts with this prefix.
    EXPECT_EQ(path->rfind(root.path() + "/rec_", 0), 0u);
    EXPECT_EQ(path->substr(path->size() - 4), ".msl");
    EXPECT_TRUE(log.contains("Initializing recording file"));
    auto state = fVendor->recordingStateForService("QJClientR");
    ASSERT_NE(state.inboundTriggerNames, nullptr);
    // The value is split at spaces into two names, held as inbound names of the client. The same
    // pairs are also stored the other way round: QJServiceS gets QJClientR as an outbound name.
    EXPECT_EQ(*state.inboundTriggerNames, (QJServiceVendor::NameSet{"QJServiceS", "QJServiceT"}));
    EXPECT_NE(state.writer, nullptr);
    auto inverse = fVendor->recordingStateForService("QJServiceS");
    ASSERT_NE(inverse.outboundTriggerNames, nullptr);
    EXPECT_EQ(*inverse.outboundTriggerNames, (QJServiceVendor::NameSet{"QJClientR"}));

    // A file that cannot be opened leaves the configuration as it was.
    EXPECT_FALSE(
        fVendor->setRecordingTriggerMap({{"QJX", "QJY"}}, root.path() + "/missing/dir/rec").has_value());
    EXPECT_TRUE(log.contains("Failure to open recording file for reading"));
    EXPECT_EQ(fVendor->recordingStateForService("QJClientR").writer, state.writer);

    // A file or a link already at the name is neither followed nor appended to.
    {
        const std::string target = root.path() + "/target";
        FILE* f = fopen(target.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("keep", f);
        fclose(f);
        // The file name carries the current time in whole seconds. Links are laid for this second
        // and the next two, so the clock may tick before the call without missing them.
        const long long now = static_cast<long long>(std::trunc(PVAbsoluteTimeGetCurrent()));
        for (long long second = now; second <= now + 2; ++second) {
            const std::string planted = root.path() + "/planted_" + std::to_string(second) + ".msl";
            ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
        }
        EXPECT_FALSE(fVendor->setRecordingTriggerMap({{"QJX", "QJY"}}, root.path() + "/planted").has_value());
        // Read back through the target itself, because anything written by way of a link would
        // show up here.
        std::ifstream in(target);
        std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(contents, "keep");
        EXPECT_EQ(fVendor->recordingStateForService("QJClientR").writer, state.writer);
    }

    // Retiring a service flushes the recording.
    registerSample<24>("QJFlushed");
    // Started first so that the retirement below has a running service to end.
    fVendor->getServiceWithName("QJFlushed");
    state.writer->write(JXMsl::Item{});
    fVendor->retireServiceWithName("QJFlushed");
    EXPECT_EQ(state.writer->flushCount(), 1u);
    // The recording is a real motion-sensor log: the flushed item reads back.
    state.writer->close();
    JXMsl::Reader reader;
    ASSERT_TRUE(reader.open(path->c_str()));
    EXPECT_NE(reader.nextItem(), nullptr);
    EXPECT_EQ(reader.nextItem(), nullptr);

    // Empty components of the lists are kept as they come.
    fVendor->setRecordingTriggerMap({{"QJA", "QJB  QJC"}}, root.path() + "/rec2");
    // The two spaces in "QJB  QJC" enclose an empty name, so the list is "QJB", "" and "QJC".
    EXPECT_EQ(fVendor->recordingStateForService("QJA").inboundTriggerNames->count(""), 1u);
    // An empty map also returns no path, but unlike a failed open it switches recording off and
    // drops the writer.
    EXPECT_FALSE(fVendor->setRecordingTriggerMap({}, root.path() + "/rec").has_value());
    EXPECT_EQ(fVendor->recordingStateForService("QJA").writer, nullptr);
}

TEST(QJIntersiloServiceTests, SiloAndVendorAreSetOnce) {
    Sample<30> service;
    service.setSilo(Sample<30>::getSilo());
    QJ_EXPECT_ASSERT(service.setSilo(Sample<30>::getSilo()),
                     "The silo associated with a QJIntersiloService may not be changed once set");
    auto vendor = QJServiceVendor::create();
    service.setVendor(vendor);
    // The value is the same as before and still refused: the rule counts calls, not changes.
    QJ_EXPECT_ASSERT(service.setVendor(vendor),
                     "The vendor associated with a QJIntersiloService may not be changed once set");
}

TEST(QJIntersiloServiceTests, AnySecondSetAssertsEvenWhenTheFirstGaveNone) {
    Sample<30> service;
    // Null uses up the one permitted call, so the guard cannot be a test of whether the stored
    // pointer is null.
    service.setSilo(nullptr);
    QJ_EXPECT_ASSERT(service.setSilo(Sample<30>::getSilo()),
                     "The silo associated with a QJIntersiloService may not be changed once set");
    service.setVendor(nullptr);
    QJ_EXPECT_ASSERT(service.setVendor(QJServiceVendor::create()),
                     "The vendor associated with a QJIntersiloService may not be changed once set");
}

TEST(QJIntersiloServiceTests, AServiceWithoutBothProtocolsIsRefused) {
    struct HalfDeclared : QJIntersiloService {
        HalfDeclared() : QJIntersiloService(&QJIntersiloTestProtocol::protocolDescriptor(), nullptr) {}
        // Supplies a real silo, so that a missing one cannot be the reason for the refusal.
        static QJSiloRef getSilo() { return Sample<31>::getSilo(); }
    };
    QJRegisterServiceClass<HalfDeclared>("QJHalfDeclared");
    auto vendor = QJServiceVendor::create();
    pvtest::LogCapture log;
    EXPECT_EQ(vendor->getServiceWithName("QJHalfDeclared"), nullptr);
    EXPECT_TRUE(log.contains("Failed to alloc and init key class for service"));
}

TEST(QJIntersiloServiceTests, TheBaseClassNamesNoSiloAndNoSynchronousStrategy) {
    // Matches an assertion whose condition text is a null pointer constant, ((void *)0). The
    // brackets and the star are escaped because the text is used as a regular expression.
    const char* message = "\"Assertion failed\", .*\"condition\":\"\\(\\(void \\*\\)0\\)\"";
    QJ_EXPECT_ASSERT(
        {
            PVLogSetShowPrivate(true);
            QJIntersiloService::getSilo();
        },
        message);
    QJ_EXPECT_ASSERT(
        {
            PVLogSetShowPrivate(true);
            QJIntersiloService::performSyncOnSilo(Sample<30>::getSilo(), [] {});
        },
        message);
}

TEST(QJIntersiloServiceTests, FatallyBlockedChainEndsWithVantaged) {
    registerSample<32>("QJBlocked");
    // A chain is a list of class records; a link gets the whole list and its own index, and passes
    // it on to the next. _Vantaged stands last because its link logs the names and ends the
    // process.
    QJIntersiloServiceClass::FatallyBlockedList chain{
        QJIntersiloServiceRegistry::find("QJBlocked"),
        QJIntersiloServiceRegistry::find(QJIntersiloPlaceholderServices::kVantaged)};
    const char* message =
        "vantaged became fatally blocked. Implicated services: \\(\n    QJBlocked,\n    _Vantaged\n\\)";
    // A fatally blocked daemon never reports success, whatever the build. A registered class that declares
    // no link of its own has the adapters' link, which passes the chain on without a complaint.
    EXPECT_EXIT(
        {
            PVLogAddStderrSink();
            chain[0]->becameFatallyBlocked(chain, 0);
        },
        ::testing::ExitedWithCode(70),
        ::testing::AllOf(::testing::ContainsRegex(message),
                         ::testing::Not(::testing::HasSubstr("was not overriden"))));
    // The legacy log is flushed before the process ends.
    EXPECT_EXIT(
        {
            QJCommonSetLegacyLogHooks(&kFlushSayingHooks);
            chain[0]->becameFatallyBlocked(chain, 0);
        },
        ::testing::ExitedWithCode(70), "legacy log flushed\n(.|\n)*vantaged became fatally blocked");
    // The base class's own default says that the link is missing, and passes the chain on.
    QJIntersiloServiceClass unlinked = *chain[0];
    // Changes a copy, so the registered record keeps its own link. The copy has the same name,
    // which is why the same final message fits.
    unlinked.becameFatallyBlocked = &QJIntersiloService::becameFatallyBlocked;
    QJIntersiloServiceClass::FatallyBlockedList withoutLink{&unlinked, chain[1]};
    // The statement runs in a child process, so the exit, the added log sink and the build query
    // set in the next one do not reach the test run.
    EXPECT_EXIT(
        {
            PVLogAddStderrSink();
            withoutLink[0]->becameFatallyBlocked(withoutLink, 0);
        },
        ::testing::ExitedWithCode(70),
        ::testing::AllOf(::testing::HasSubstr("-becameFatallyBlocked:index: was not overriden"),
                         ::testing::ContainsRegex(message)));
    EXPECT_EXIT(
        {
            QJIntersiloService::setDiagnosticBuildQuery([] { return true; });
            chain[0]->becameFatallyBlocked(chain, 0);
        },
        ::testing::ExitedWithCode(70), message);
    // _Vantaged anywhere but last: said in both logs, and the chain goes on.
    QJIntersiloServiceClass::FatallyBlockedList misordered{chain[1], chain[0]};
    // Starts at index 0 with _Vantaged, so the chain still has QJBlocked to go to. The exit status
    // stays 70 despite the wrong order.
    EXPECT_EXIT(
        {
            QJLegacyLineCapture legacy(true);
            QJIntersiloService::setDiagnosticBuildQuery([] { return true; });
            misordered[0]->becameFatallyBlocked(misordered, 0);
        },
        ::testing::ExitedWithCode(70), "legacy 0: _Vantaged should come last\\?!\n");
}
