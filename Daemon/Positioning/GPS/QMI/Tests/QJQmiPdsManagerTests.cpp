// The position-service manager against the simulated modem, on the virtual clock: the replay at
// construction, the initialisation order, Running on the first service-state answer, the sleep paths,
// the reconnection after a client reset, the ping's recovery counts, the settings it reads and the
// requests of its session interface.
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiPdsManagerAdapter.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrNilrPositionModes.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Baseband/PVModemPds.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/DeviceState/PVSystemPower.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Selects this service in the simulated modem: responders and events are registered under it, and
// the request helpers filter the journal by it. Traffic of another service therefore does not
// disturb the exact lists of message numbers the tests compare.
constexpr uint8_t kPds = 6;
constexpr int kLaterHardware = 84; // a family-8 device with the baseband QMI interface

// Builds the modem's answer to the service-state request 0x0020: the bytes go into TLV 0x01
// unchanged. An empty vector still yields the TLV, with length zero, so setStateAnswer({}) tests a
// record that is present but too short, not one that is absent.
pvsim::Modem::Answer serviceState(std::vector<uint8_t> value) {
    pvsim::Modem::Answer answer;
    answer.tlvs.push_back(Tlv::create(0x01, value.data(), value.size()));
    return answer;
}

// A setting for one test, put back afterwards.
class ScopedSetting {
public:
    // The value is written at construction, and the manager reads several settings while it is
    // being built. A test that wants such a setting to count must therefore create this object
    // before getService(), and for a second manager before the second SetUp().
    template <class T> ScopedSetting(const char* key, T value) : fKey(key) {
        QJDaemonSettings::instance()->set(key, value);
    }
    // Removes the key and does not bring back an earlier value. It also runs for a copy or a
    // moved-from object, which is why tests that collect settings in a vector hold them through
    // unique_ptr: a reallocation then moves pointers and the keys stay set.
    ~ScopedSetting() { QJDaemonSettings::instance()->remove(fKey); }

private:
    std::string fKey;
};

// Counts lines and not occurrences: a line that holds the text twice adds one. The match is a
// plain substring, so a longer message that contains the text counts as well, and the callers
// choose texts that tell the lines apart.
size_t count(const pvtest::LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const std::string& line : log.lines())
        n += line.find(text) != std::string::npos;
    return n;
}

// Builds a whole daemon environment around one manager on the virtual clock. The order is set-up,
// getService(), startClient(), then time in small steps. A test that needs other hardware or
// settings calls TearDown() and a set-up again in its body; the framework's own TearDown() then
// ends the second environment, so both functions have to bear being run repeatedly.
class QJQmiPdsManagerTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override { setUpWithHardware(41); }
    // Prepares the platform for one hardware number before any service exists. With timeTransfer
    // set, the registry profile is replaced by a hand-built one with the same baseband entry plus
    // a "gps-time-transfer" answer; without that answer the time-transfer tests would meet
    // hardware that does not support it.
    void setUpWithHardware(int hardware, bool timeTransfer = false) {
        auto profile = pvtest::registryProfile("baseband", "VeltrixBaseband");
        if (timeTransfer)
            profile = PVDictionary::create(
                {{"Registry",
                  PVArray::create({PVDictionary::create({{"Name", PVString::create("baseband")},
                                                         {"Class", PVString::create("VeltrixBaseband")}})})},
                 {"Answers", PVDictionary::create({{"gps-time-transfer", PVBoolean::trueValue()}})}});
        // The profile is written and the simulators are reset before the platform caches are, and
        // the caches before a service is created. Otherwise a manager could be built from what an
        // earlier test or an earlier case of the same test had left behind.
        pvtest::writeDeviceProfile(root, profile);
        pvsim::Telephony::reset();
        pvsim::modem().reset();
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(hardware));
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        QJQmiPdsManagerAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        // The answer is thrown away; the synchronous call is made for its effect of having the
        // telephony service up and answering before the manager is asked for. The drain then
        // finishes whatever that start posted, so it does not mix with the manager's own work.
        vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService")
            ->syncgetIsRegisteredOnCell();
        pvtest::drain();
        // Registered after the modem's reset, which would drop it. The lambda copies stateAnswer
        // at the time of each request, so a test can change the answer while the client runs and
        // the next request sees the new bytes. It captures the fixture, hence the modem reset in
        // TearDown().
        pvsim::modem().setResponder(kPds, 0x0020, [this](const QMIServiceMsg&) {
            std::lock_guard<std::mutex> lock(answerMutex);
            return serviceState(stateAnswer);
        });
    }
    // The proxy goes first, then the services are retired and their remaining work is drained
    // while the simulators still stand; the caches and simulators are reset last. The manager
    // pointer is not cleared, so after a TearDown() in a test's body it must not be used until
    // getService() has set it again.
    void TearDown() override {
        pds.reset();
        vendor->retireAllServices();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        pvsim::modem().reset();
        pvsim::SystemPower::reset();
    }
    // Obtains the proxy and the manager behind it. The fatal assertions return from this helper
    // alone, as is usual for gtest subroutines: the calling test goes on, so a failure here may be
    // followed by others that result from it.
    void getService() {
        pds = vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager");
        ASSERT_NE(pds, nullptr);
        // The synchronous question comes back after the service has answered, so the adapter
        // exists by the time it is looked up by name below. The drain lets the work posted during
        // construction finish before a test reads the state.
        pds->syncgetIsClientRunning();
        pvtest::drain();
        // The adapter is looked up on the manager's own silo. A missing service or one of another
        // type gives a null pointer from the cast, which leaves manager null for the assertion
        // after the block. The pointer is borrowed: the adapter owns the manager.
        silo()->sync([&] {
            auto adapter = std::dynamic_pointer_cast<QJQmiPdsManagerAdapter>(
                vendor->getServiceWithName("QJQmiPdsManager"));
            manager = adapter ? adapter->adaptee() : nullptr;
        });
        ASSERT_NE(manager, nullptr);
    }
    // Started and through the 4 s wait, the reset, the version query and the configuration burst.
    void startToRunning() {
        // Calling this after an earlier getService() is fine: the proxy is fetched again and
        // reaches the service that is already there. The helper does not check the state it ends
        // in, so tests with a bad answer or a failing responder use it too.
        getService();
        pds->startClient();
        pvtest::drain();
        // The reset goes out 4 s after the start, the version query at 4.25 s and the burst by 5
        // s; 5.25 s leaves one slice to spare. A shorter time would end some tests in
        // Initializing.
        advance(5.25);
    }
    void advance(double seconds) {
        // Step in small slices so that each timer's work is drained before the next fires.
        for (double done = 0; done < seconds - 1e-9; done += 0.25) {
            // The last slice is cut to what remains, so 0.6 s would run as 0.25, 0.25 and 0.1. The
            // small tolerance in the loop's condition keeps a rounding remainder from adding a
            // slice of practically no length. For 5.25 s the loop runs 21 times.
            clock.advance(std::min(0.25, seconds - done));
            pvtest::drain();
        }
    }
    QJSiloRef silo() { return QJQmiPdsManagerAdapter::getSilo(); }
    // Runs a question on the manager's silo and hands its result back to the test's thread. The
    // optional holds the result because its type need not have a default constructor; the question
    // has to return a value, so actions without one go through run().
    template <class F> auto onSilo(F f) {
        std::optional<decltype(f())> out;
        silo()->sync([&] { out = f(); });
        return *out;
    }
    // The drain after the synchronous block is what makes the expectations that follow meaningful:
    // it lets requests, answers and notifications the block has set off arrive first. Steps that
    // must happen in one turn of the silo belong in a single call, since two calls let posted work
    // run in between.
    void run(const std::function<void()>& f) {
        silo()->sync([&] { f(); });
        pvtest::drain();
    }
    QJQmiPdsManager::State state() {
        return onSilo([&] { return manager->state(); });
    }
    // Lists message numbers in the order in which the modem received them. Tests compare the whole
    // list, so a request too many fails as surely as a missing one; clearJournal() before the step
    // under test keeps the initialisation burst out of it.
    std::vector<uint16_t> sentIds() {
        std::vector<uint16_t> out;
        for (const auto& request : pvsim::modem().journal())
            if (request.service == kPds)
                out.push_back(request.messageId);
        return out;
    }
    // Decodes the stored frames again on each call, so the messages are independent of the journal
    // and outlive a clearJournal(). A test reads the TLVs as they were put on the wire and not as
    // the manager held them.
    std::vector<QMIServiceMsgRef> sent(uint16_t id) {
        std::vector<QMIServiceMsgRef> out;
        for (const auto& request : pvsim::modem().journal())
            if (request.service == kPds && request.messageId == id)
                out.push_back(qmi::decodeFrame(request.frame.data(), request.frame.size()));
        return out;
    }
    // Takes effect from the next service-state request onwards; an answer already given is not
    // changed. To influence the first answer, which decides between Running and the recovery, it
    // has to be called before the client is started.
    void setStateAnswer(std::vector<uint8_t> value) {
        std::lock_guard<std::mutex> lock(answerMutex);
        stateAnswer = std::move(value);
    }

    // Declared first and therefore destroyed last among the fixture's members, so the directory
    // with the device profile and the test files is still there while the vendor and the proxy are
    // being released.
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJQmiPdsManagerProtocol> pds;
    QJQmiPdsManager* manager = nullptr;
    // Guards stateAnswer, which the responder reads while handling a request and the test's thread
    // replaces.
    std::mutex answerMutex;
    // The first byte is the enabled flag and the second the tracking state. This default is
    // complete and valid, so a client started without further preparation reaches Running on its
    // first answer.
    std::vector<uint8_t> stateAnswer{1, 1};
};

// Notifications a subscriber on another silo receives, in order.
struct Subscriber {
    // Creates a client on a silo of its own, so the notifications cross silos as they do for a
    // real controller. The object's address is registered as the callback's context, so a
    // Subscriber has to stay where it was built.
    explicit Subscriber(const std::shared_ptr<QJServiceVendor>& vendor) {
        universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("PdsSubscriber"), vendor);
        universe->silo()->sync([&] {
            // The callback captures nothing and finds its object through the context pointer. It
            // fills four lists under one lock, one entry in each per notification, so the same
            // index in received, timeTransfers, results and texts describes the same event until
            // one of the lists is emptied.
            client = QJQmiPdsManager_Type::Client::create(
                [](int, const QJQmiClientManager_Type::Notification& n,
                   const QJQmiPdsManager_Type::NotificationData& d, void* context) {
                    auto* self = static_cast<Subscriber*>(context);
                    std::lock_guard<std::mutex> lock(self->mutex);
                    self->received.push_back({n, d.value});
                    self->timeTransfers.push_back(d.timeTransfer);
                    self->results.push_back(d.fResult);
                    self->texts.push_back(d.fText);
                },
                this, universe);
        });
    }
    ~Subscriber() {
        // The client is released on the silo that created it. Doing so synchronously ends the
        // registration before the lists and the mutex, which the callback uses, are destroyed.
        universe->silo()->sync([&] { client.reset(); });
    }
    void subscribe(QJQmiClientManager_Type::Notification n) {
        // Registration is made for one notification at a time; kinds that are not registered do
        // not appear in the lists. The drain lets the registration reach the manager's side, as an
        // event raised right afterwards could otherwise be missed.
        universe->silo()->sync([&] { client->registerForNotification(n); });
        pvtest::drain();
    }
    // Returns a copy of everything received so far and clears nothing, so expected sizes are
    // totals since the subscription. The results and texts have functions that empty their list,
    // for tests that check one step after another.
    std::vector<std::pair<int, int>> notifications() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJQmiPdsManager_Type::Client> client;
    std::mutex mutex;
    std::vector<std::pair<int, int>> received;
    std::vector<QJQmiClientManager_Type::TimeTransfer> timeTransfers;
    std::vector<int> results;
    std::vector<std::string> texts;
    std::vector<std::string> textsNow() {
        std::lock_guard<std::mutex> lock(mutex);
        // Taking and emptying happen under one lock, so a notification that arrives in between is
        // neither lost nor reported twice. An empty result means that nothing was raised since the
        // last call.
        return std::exchange(texts, {});
    }
    std::vector<int> resultsNow() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(results, {});
    }
};

TEST_F(QJQmiPdsManagerTests, ConstructionReplaysTheStoppedClientOnceAndDoesNotConnect) {
    // The capture begins before the service is created, because the line it counts is written
    // during construction. Exactly one such line shows that the stopped state is replayed once and
    // not again when the proxy's first question arrives.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    getService();
    EXPECT_EQ(count(log, "QmiPds deregistered"), 1u);
    EXPECT_EQ(state(), QJQmiPdsManager::Stopped);
    EXPECT_EQ(pvsim::modem().connectedClients(kPds), 0u);
    EXPECT_TRUE(sentIds().empty());
}

TEST_F(QJQmiPdsManagerTests, StartInitialisesTheReceiverInOrderThenRunsOnTheFirstServiceState) {
    getService();
    Subscriber subscriber(vendor);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationBasebandOpened);
    pds->startClient();
    pvtest::drain();
    EXPECT_EQ(state(), QJQmiPdsManager::Initializing);
    // Time is cut exactly at the edge: at 3.75 s nothing may have gone out, and the slice that
    // reaches 4 s sends the reset alone. The version query follows a quarter second later, after
    // which the rest comes as one burst.
    advance(3.75);
    EXPECT_TRUE(sentIds().empty()) << "nothing before 4 s";
    advance(0.25);
    EXPECT_EQ(sentIds(), std::vector<uint16_t>{0x0000});
    advance(0.25);
    EXPECT_EQ(sentIds(), (std::vector<uint16_t>{0x0000, 0x0036}));
    advance(0.75);
    // Hardware 41: the configuration burst without LPP, RF configuration, engine monitor and OTDOA; the
    // carrier settings (emergency support, position modes, SUPL over UDP) before the E911 override.
    const std::vector<uint16_t> burst = {0x0000, 0x0036, 0x0036, 0x0049, 0x0001, 0x5557, 0x0027,
                                         0x0021, 0x0031, 0x002D, 0x0057, 0x0040, 0x009F, 0x003F,
                                         0x0021, 0x0020, 0x005F, 0x008A, 0x0074, 0x0083, 0x00A9};
    // The list is compared whole and in order, the two earlier requests included. The
    // service-state request 0x0020 stands near the end, and its answer is what moves the state to
    // Running.
    EXPECT_EQ(sentIds(), burst);
    EXPECT_EQ(state(), QJQmiPdsManager::Running);
    auto opened = subscriber.notifications();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].first, QJQmiClientManager_Type::kNotificationBasebandOpened);
    auto report = sent(0x0001);
    ASSERT_EQ(report.size(), 1u);
    uint32_t mask = 0;
    // Maps the position of a TLV in the event report to its bit in the mask, since the two orders
    // differ. The second TLV carries bit 11, and positions 11 and 12 carry bits 21 and 22. Bit 18
    // has no TLV and cannot appear in the rebuilt mask.
    const int bits[] = {0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 21, 22, 10, 12, 13, 14, 15, 16, 17, 19, 20};
    for (size_t i = 0; i < report[0]->tlvCount(); ++i)
        mask |= uint32_t(report[0]->getTlv(i, true)->getValue()[0]) << bits[i];
    // The two expected masks differ by 0x080080, bits 7 and 19: hardware with SUPL also asks for
    // the reports of TLVs 0x18 and 0x2A. Bits 21 and 22, the two streaming-ready reports, are set
    // in both.
    EXPECT_EQ(mask, QJPlatformInfo::supportsSupl() ? 0x7BF7EBu : 0x73F76Bu);
    // A second answer in Running changes nothing.
    run([&] { manager->sendGetGpsServiceState(); });
    EXPECT_EQ(state(), QJQmiPdsManager::Running);
    EXPECT_EQ(subscriber.notifications().size(), 1u);
}

TEST_F(QJQmiPdsManagerTests, RequestLinesNameTheMessageWithoutItsNamespace) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    startToRunning();
    ASSERT_EQ(state(), QJQmiPdsManager::Running);
    // Names from the catalogue's table and names only their sender knows, alike.
    const char* lines[] = {
        "QMI,0x0000,QMI_PDS_RESET,",
        "QMI,0x0001,QMI_PDS_SET_EVENT_REPORT,requestMask,",
        "QMI,0x0027,QMI_PDS_SET_NMEA_CONFIG,sentenceMask,0xef,",
        "QMI,0x009F,QMI_PDS_SET_SPOOFING_REPORT_CONFIG,",
        "QMI,0x00A9,QMI_PDS_SET_E911_OVERRIDE_CONFIG,enable,0,",
    };
    for (const char* line : lines)
        EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_FALSE(log.contains("UNHANDLED RESPONSE MSG ID"));
    EXPECT_FALSE(log.contains(",qmi::pds::QMI_PDS_SET_NAVIGATION_CONFIG,"));
}
TEST_F(QJQmiPdsManagerTests, ARecoveryHeldByAnEmergencyCallReconnectsTheClientAtTheCallsEnd) {
    startToRunning();
    ASSERT_EQ(state(), QJQmiPdsManager::Running);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    run([&] { manager->applyEmergencyState(1); });
    // With the emergency call active, the error takes the client down but the reset that would
    // bring it back is put off. The warning in the log is the sign of the delay; without it the
    // stop could be mistaken for an ordinary one.
    run([&] { manager->handleError("PDS - wrong tracking state"); });
    // The recovery stops the client at once and keeps its reset for the call's end.
    EXPECT_EQ(state(), QJQmiPdsManager::Stopped);
    EXPECT_TRUE(log.contains("#Warning in emergency call. Delay handling for error"));
    // The call's end releases the reset, and the client then goes through the whole initialisation
    // again. One connected client at the end shows that the held recovery and the stop did not
    // each make a connection of their own.
    run([&] { manager->applyEmergencyState(0); });
    EXPECT_TRUE(log.contains("Resetting client"));
    advance(5.25);
    EXPECT_EQ(state(), QJQmiPdsManager::Running);
    EXPECT_EQ(pvsim::modem().connectedClients(kPds), 1u);
}

TEST_F(QJQmiPdsManagerTests, TheModemsLowPowerWaitsForTheControllersLeaveAndItsExitReturnsToRunning) {
    startToRunning();
    ASSERT_EQ(state(), QJQmiPdsManager::Running);
    Subscriber subscriber(vendor);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationSleep);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationWake);
    // The modem records the entry and waits for the client's leave. The manager stays in Running
    // until the controller has said it is fine to sleep; setOkToSleep(true) then both releases the
    // modem and moves the state, without a second event from the modem.
    pvsim::modem().enterLowPower(kPds);
    pvtest::drain();
    ASSERT_EQ(pvsim::modem().lowPowerEntries().size(), 1u);
    EXPECT_FALSE(pvsim::modem().lowPowerEntries()[0].released) << "no leave before the controller allows it";
    EXPECT_EQ(state(), QJQmiPdsManager::Running);
    pds->setOkToSleep(true);
    pvtest::drain();
    EXPECT_TRUE(pvsim::modem().lowPowerEntries()[0].released);
    EXPECT_EQ(state(), QJQmiPdsManager::Sleeping);
    pvsim::modem().raiseEvent(kPds, qmi::kClientLowPowerExit);
    pvtest::drain();
    EXPECT_EQ(state(), QJQmiPdsManager::Running);
    std::vector<int> kinds;
    for (auto [n, value] : subscriber.notifications())
        kinds.push_back(n);
    // One sleep and one wake in this order. The delayed leave must not produce a sleep
    // notification when the modem asks and a second one when the controller agrees.
    EXPECT_EQ(kinds, (std::vector<int>{QJQmiClientManager_Type::kNotificationSleep,
                                       QJQmiClientManager_Type::kNotificationWake}));
}

TEST_F(QJQmiPdsManagerTests, AnInvalidServiceStateWhileInitialisingHandsRecoveryOn) {
    // A record of length zero is set before the start, so the first service-state answer is
    // already invalid. The log is checked and not the final state, because the recovery goes on
    // and changes the state again.
    setStateAnswer({});
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    startToRunning();
    // The adapter's recovery resets the baseband, which stops the client again.
    EXPECT_TRUE(log.contains("QCLIENT_STATE, newState, HandleError, prevState, Initializing"));
    EXPECT_FALSE(log.contains("newState, Running"));
    EXPECT_TRUE(log.contains("Service state mandatory TLV unavailable"));
    EXPECT_TRUE(log.contains("Invalid gps service state data"));
}

TEST_F(QJQmiPdsManagerTests, TheInitialisationWaitsWhileTheDeviceSleepsAndGrantsAPendingSleep) {
    getService();
    // Puts the device to sleep before the client starts, so the very first attempt of the 4 s
    // timer finds it asleep. Each attempt that is postponed arms the next one.
    run([&] { manager->setDeviceSleepingForTesting(true); });
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    pds->startClient();
    pvtest::drain();
    run([&] { manager->handleLowPowerEntry(); });
    advance(12);
    // In 12 s the attempts fall at 4, 8 and 12 s, which gives three lines and no request. The
    // low-power entry in the meantime does not move the state away from Initializing.
    EXPECT_EQ(count(log, "Init GNSS postponing due to sleep state."), 3u);
    EXPECT_TRUE(sentIds().empty());
    EXPECT_EQ(state(), QJQmiPdsManager::Initializing);
    run([&] { manager->setDeviceSleepingForTesting(false); });
    // The timer keeps its rhythm after the wake: the next attempt comes 4 s after the last
    // postponed one, and the burst is through one second later, within the 5.25 s.
    advance(5.25);
    EXPECT_EQ(state(), QJQmiPdsManager::Running);
}

// The system's sleep reaches the manager through the daemon-status service: the initialisation waits
// from the sleep notification (2) until the wake (3); another notification changes nothing.
TEST_F(QJQmiPdsManagerTests, TheDaemonStatusSleepAndWakeHoldAndReleaseTheInitialisation) {
    // The daemon-status service is not among those the fixture registers. The environment is
    // therefore taken down, the class registered, and a new vendor created, so the manager finds
    // the service when it is built.
    TearDown();
    QJDaemonStatusAdapter::registerServiceClass();
    pvsim::SystemPower::reset();
    SetUp();
    getService();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    pds->startClient();
    pvtest::drain();
    // The attempts at 4 and 8 s are both postponed, hence two lines. The log line with
    // notification 2 shows that the sleep came through the service and not through the testing
    // hook used in the test above.
    advance(8.25);
    EXPECT_TRUE(log.contains("status notification 2"));
    EXPECT_EQ(count(log, "Init GNSS postponing due to sleep state."), 2u);
    EXPECT_EQ(state(), QJQmiPdsManager::Initializing);
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemHasPoweredOn); // no notification of its own
    pvtest::drain();
    advance(4);
    EXPECT_EQ(state(), QJQmiPdsManager::Initializing);
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillNotSleep);
    pvtest::drain();
    // At this point 12.25 s have passed since the start. The attempt at 12 s was still postponed,
    // so the next is due at 16 s; the burst is done by 17 s, and the wait ends at 17.5 s.
    advance(5.25);
    EXPECT_TRUE(log.contains("status notification 3"));
    EXPECT_EQ(state(), QJQmiPdsManager::Running);
    pvsim::SystemPower::reset();
}

TEST_F(QJQmiPdsManagerTests, LowPowerExitFollowsThePreviousState) {
    // The exit restores the state that was current before the sleep. Coming back to Running raises
    // the opened notification again, so that case counts two, one from the start and one from the
    // exit; coming back to Initializing raises none.
    struct Case {
        bool runFirst;
        QJQmiPdsManager::State after;
        int opened;
    };
    const Case cases[] = {{true, QJQmiPdsManager::Running, 2}, {false, QJQmiPdsManager::Initializing, 0}};
    for (const Case& c : cases) {
        // A fresh environment per case, since the second case needs a client that has not reached
        // Running. The Subscriber lives inside the loop's body and is gone before the next round
        // takes the services down.
        TearDown();
        SetUp();
        getService();
        Subscriber subscriber(vendor);
        subscriber.subscribe(QJQmiClientManager_Type::kNotificationBasebandOpened);
        subscriber.subscribe(QJQmiClientManager_Type::kNotificationWake);
        pds->startClient();
        pvtest::drain();
        if (c.runFirst)
            advance(5.25);
        // The permission is given before the entry, so the entry is granted at once and the state
        // becomes Sleeping within the same step. Without it the manager would stay where it was
        // and the exit would count as unexpected.
        pds->setOkToSleep(true);
        run([&] { manager->handleLowPowerEntry(); });
        EXPECT_EQ(state(), QJQmiPdsManager::Sleeping) << c.runFirst;
        run([&] { manager->handleLowPowerExit(); });
        EXPECT_EQ(state(), c.after) << c.runFirst;
        int opened = 0;
        int wakes = 0;
        for (auto [n, value] : subscriber.notifications()) {
            opened += n == QJQmiClientManager_Type::kNotificationBasebandOpened;
            wakes += n == QJQmiClientManager_Type::kNotificationWake;
        }
        EXPECT_EQ(opened, c.opened) << c.runFirst;
        EXPECT_EQ(wakes, 1) << c.runFirst;
    }
}

TEST_F(QJQmiPdsManagerTests, AnUnexpectedLowPowerExitResetsTheClientAndReconnectsOnce) {
    startToRunning();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // An exit without a sleep means that the two sides disagree, and the manager answers by
    // resetting its client. The stopped event of that reset leads to a new registration, so after
    // the drain the state is already Initializing with one client connected.
    run([&] { manager->handleLowPowerExit(); });
    EXPECT_TRUE(log.contains("#Warning Not sleeping when low power exit, will reset client, currentState, "
                             "Running, previousState, Initializing"));
    EXPECT_EQ(count(log, "QCLIENT_STATE, newState, Registering"), 1u);
    EXPECT_EQ(state(), QJQmiPdsManager::Initializing);
    EXPECT_EQ(pvsim::modem().connectedClients(kPds), 1u);
    // A stop after Running, with no reset before it, stays stopped.
    pvsim::modem().raiseEvent(kPds, qmi::kClientStopped);
    pvtest::drain();
    EXPECT_EQ(state(), QJQmiPdsManager::Stopped);
    EXPECT_EQ(count(log, "QCLIENT_STATE, newState, Registering"), 1u);
}

// A reconnection still on its way when the service ends (a client reset's stopped event, or the
// recovery an emergency call held back, reported at the call's end) finds the manager shut down and
// connects nothing again.
TEST_F(QJQmiPdsManagerTests, AReconnectionOnItsWayAtTheServicesEndConnectsNothing) {
    struct Case {
        const char* what;
        std::function<void(QJQmiPdsManager&)> before; // run first, on the silo
        std::function<void(QJQmiPdsManager&)> racing; // run on the silo together with the service's end
        const char* arrived;                          // the line of the late handler
    };
    // The two cases reach the late handler by different ways, and each is recognised by its own
    // log line. That line is needed as proof: without it, a handler that had not run at all would
    // also satisfy the checks that nothing was connected.
    const Case cases[] = {
        {"client reset", [](QJQmiPdsManager&) {}, [](QJQmiPdsManager& m) { m.handleLowPowerExit(); },
         "QmiPds deregistered"},
        {"emergency call's end",
         [](QJQmiPdsManager& m) {
             m.applyEmergencyState(1);
             m.handleError("PDS - wrong tracking state");
         },
         [](QJQmiPdsManager& m) { m.applyEmergencyState(0); }, "service has ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        startToRunning();
        ASSERT_EQ(pvsim::modem().connectedClients(kPds), 1u);
        run([&] { c.before(*manager); });
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        // The racing action and endService() share one turn of the silo, so whatever the action
        // posts can run only after the service has ended. Split over two calls, the reconnection
        // would be finished first and the test would show nothing.
        run([&] {
            c.racing(*manager);
            auto adapter = std::dynamic_pointer_cast<QJQmiPdsManagerAdapter>(
                vendor->getServiceWithName("QJQmiPdsManager"));
            ASSERT_NE(adapter, nullptr);
            adapter->endService();
        });
        // Long enough for the 4 s initialisation wait of a client that had been connected by
        // mistake. The three counts of zero then cover the registration, the set-up of the service
        // client and the connection at the modem.
        advance(5);
        EXPECT_TRUE(log.contains(c.arrived));
        EXPECT_EQ(count(log, "QCLIENT_STATE, newState, Registering"), 0u);
        EXPECT_EQ(count(log, "PDS service client registering URCs."), 0u);
        EXPECT_EQ(pvsim::modem().connectedClients(kPds), 0u);
    }
}

TEST_F(QJQmiPdsManagerTests, ThePingWithoutAClientAsksForRecoveryEverySeventhTick) {
    getService();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    std::vector<int> recoveries;
    // Ticks are counted from zero. The first seven calls raise the count, and the call at tick 7
    // finds it full and asks for recovery. releaseClient() clears the count, so the same number of
    // calls passes again and the second recovery falls on tick 15; a third would need tick 23,
    // after the loop's end.
    for (int tick = 0; tick < 23; ++tick) {
        run([&] { manager->pingCallback(); });
        if (state() == QJQmiPdsManager::HandleError) {
            recoveries.push_back(tick);
            run([&] { manager->releaseClient(); }); // back to Stopped; the count is cleared with it
            run([&] { manager->setDeviceSleepingForTesting(false); });
        }
    }
    EXPECT_EQ(count(log, "#Warning QMI: get a valid QmiPds client"), 23u);
    // Releasing the client clears the count, so the next recovery is seven ticks after the first.
    EXPECT_EQ(recoveries, std::vector<int>({7, 15}));
}

TEST_F(QJQmiPdsManagerTests, TheNoClientCountReachesFourteenAndTwentyOne) {
    getService();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Here nobody releases the client, so the count runs on past seven although recovery has been
    // asked for. Within 22 calls the timeout line appears at 7, 14 and 21, with the count printed
    // at its end.
    for (int tick = 0; tick < 22; ++tick)
        run([&] { manager->pingCallback(); });
    EXPECT_EQ(count(log, "#Warning QMI: TIMEOUT: get a valid QmiPds client"), 3u);
    for (const char* count : {"client 7", "client 14", "client 21"})
        EXPECT_TRUE(log.contains(std::string("#Warning QMI: TIMEOUT: get a valid QmiPds ") + count)) << count;
}

TEST_F(QJQmiPdsManagerTests, SettingsAreReadAtConstruction) {
    struct Case {
        std::optional<double> interval;
        std::optional<long long> wifi;
        std::optional<long long> period;
        double expectInterval;
        int expectWifi;
        bool expectTimer;
    };
    // An interval of 0.1 s is raised to 0.2 s, 1.5 s is kept, and an absent one becomes 1 s.
    // Channels 0 and 14 are refused and read as -1, while 5 is taken. The error timer exists for a
    // period of 2 but not for 0 or -3.
    const Case cases[] = {
        {0.1, 0, 0, 0.2, -1, false},
        {1.5, 14, -3, 1.5, -1, false},
        {std::nullopt, 5, 2, 1.0, 5, true},
    };
    for (const Case& c : cases) {
        TearDown();
        // Held by pointer because the vector may grow: moving the objects themselves would run
        // their destructor and remove a key that was just set. The vector ends with the loop's
        // round, so a setting does not reach the next case.
        std::vector<std::unique_ptr<ScopedSetting>> settings;
        if (c.interval)
            settings.push_back(std::make_unique<ScopedSetting>("GPSTTInterval", *c.interval));
        if (c.wifi)
            settings.push_back(std::make_unique<ScopedSetting>("ImdForceWifiAssociation", *c.wifi));
        if (c.period)
            settings.push_back(std::make_unique<ScopedSetting>("PdsHandleErrorPeriod", *c.period));
        // The environment is rebuilt after the settings are in place, since the manager reads them
        // while it is constructed. An object made before them would show the defaults.
        SetUp();
        getService();
        EXPECT_DOUBLE_EQ(onSilo([&] { return manager->timeTransferInterval(); }), c.expectInterval);
        EXPECT_EQ(onSilo([&] { return manager->defaultsForceWifiAssociation(); }), c.expectWifi);
        EXPECT_EQ(onSilo([&] { return manager->hasBasebandResetTimer(); }), c.expectTimer);
        if (c.expectTimer) {
            pvtest::LogCapture log({}, kPVLogTypeDebug);
            pds->startClient();
            pvtest::drain();
            // Two seconds are the period set in this case. They pass before the 4 s wait of the
            // initialisation is over, so the error state here can come from the timer and not from
            // an answer of the modem.
            advance(2);
            EXPECT_TRUE(log.contains("QCLIENT_STATE, newState, HandleError"));
        }
    }
}

TEST_F(QJQmiPdsManagerTests, RequestsPassOnlyInitialisingOrRunning) {
    getService();
    struct Case {
        QJQmiPdsManager::State state;
        const char* name;
    };
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // In Stopped the message is refused with a warning that names the state. A null message is
    // reported as an invalid parameter instead, which shows that the pointer is examined even
    // though the state would refuse the request anyway.
    run([&] { manager->sendQmiMessage(QMIServiceMsg::create(uint16_t(0x0084))); });
    EXPECT_TRUE(log.contains("#Warning Trying to send message in unexpected state"));
    EXPECT_TRUE(log.contains("\"state\":\"Stopped\""));
    run([&] { manager->sendQmiMessage(nullptr); });
    EXPECT_TRUE(log.contains("Invalid parameter!"));
    startToRunning();
    pvsim::modem().clearJournal();
    run([&] { manager->sendCancelOngoingSession(); });
    EXPECT_EQ(sentIds(), std::vector<uint16_t>{0x0084});
    pds->setOkToSleep(true);
    // Sleeping is refused like Stopped. The same request has gone out in Running just before, and
    // the journal is emptied in between, so an empty list here is due to the state alone.
    run([&] { manager->handleLowPowerEntry(); });
    pvsim::modem().clearJournal();
    run([&] { manager->sendCancelOngoingSession(); });
    EXPECT_TRUE(sentIds().empty());
    EXPECT_TRUE(log.contains("\"state\":\"Sleeping\""));
}

TEST_F(QJQmiPdsManagerTests, EventReportMaskZeroSendsTwentyTwoZeroTlvs) {
    startToRunning();
    pvsim::modem().clearJournal();
    // A mask of zero sends each report explicitly as off. Leaving the TLVs out would not tell the
    // engine to stop a report it had been asked for earlier, as the initialisation does.
    run([&] { manager->sendSetEventReport(0); });
    auto report = sent(0x0001);
    ASSERT_EQ(report.size(), 1u);
    ASSERT_EQ(report[0]->tlvCount(), 22u);
    std::vector<uint8_t> types;
    for (size_t i = 0; i < 22; ++i) {
        auto tlv = report[0]->getTlv(i, true);
        types.push_back(tlv->getType());
        EXPECT_EQ(tlv->value(), std::vector<uint8_t>{0});
    }
    EXPECT_EQ(types.front(), 0x10);
    // The types run without a gap from 0x10 at position 0 to 0x23 at position 19 and then jump to
    // 0x2A and 0x2B. The table that maps positions to mask bits in the start test relies on this
    // order.
    EXPECT_EQ(types[19], 0x23);
    EXPECT_EQ(types[20], 0x2A);
    EXPECT_EQ(types[21], 0x2B);
}

// Each streaming-ready flag survives only the mask bit of its own TLV (0x1B accelerometer bit 21, 0x1C
// gyroscope bit 22).
TEST_F(QJQmiPdsManagerTests, EventReportMaskKeepsAStreamingFlagOnlyWithItsBit) {
    startToRunning();
    struct Case {
        uint32_t mask;
        bool accel, gyro;
    };
    for (const Case& c : {Case{0, false, false}, Case{1u << 21, true, false}, Case{1u << 22, false, true},
                          Case{(1u << 21) | (1u << 22), true, true}}) {
        // Both flags are raised again before each mask, because the previous round may have
        // cleared one. With bit 21 alone the accelerometer's flag stays and the gyroscope's is
        // cleared, both in the message and in the manager.
        run([&] { manager->setStreamingReadyForTesting(true, true); });
        pvsim::modem().clearJournal();
        pds->sendSetEventReport(c.mask);
        pvtest::drain();
        auto report = sent(0x0001);
        ASSERT_EQ(report.size(), 1u) << c.mask;
        EXPECT_EQ(report[0]->getTlv(uint8_t(0x1B))->value(), std::vector<uint8_t>{uint8_t(c.accel)});
        EXPECT_EQ(report[0]->getTlv(uint8_t(0x1C))->value(), std::vector<uint8_t>{uint8_t(c.gyro)});
        EXPECT_EQ(onSilo([&] { return manager->accelStreamingReady(); }), c.accel) << c.mask;
        EXPECT_EQ(onSilo([&] { return manager->gyroStreamingReady(); }), c.gyro) << c.mask;
    }
}

// The service state's mask goes out only on hardware after families 1 to 3, and only when enabling.
TEST_F(QJQmiPdsManagerTests, TheServiceStateMaskGoesOutOnLaterHardwareOnly) {
    struct Case {
        int hardware;
        bool enable;
        bool withMask;
    };
    for (const Case& c : {Case{16, true, false}, Case{kLaterHardware, true, true},
                          Case{kLaterHardware, false, false}}) {
        TearDown();
        setUpWithHardware(c.hardware);
        startToRunning();
        pvsim::modem().clearJournal();
        // The mask 3 is passed in all three cases, and the request itself goes out in each. What
        // varies is TLV 0x10: it is left out on hardware 16 and when disabling, so the mask is
        // dropped without an error.
        pds->sendSetGpsServiceStateWithMask(c.enable, 3);
        pvtest::drain();
        auto out = sent(0x0021);
        ASSERT_EQ(out.size(), 1u) << c.hardware;
        EXPECT_EQ(out[0]->getTlv(uint8_t(0x01))->value(), std::vector<uint8_t>{uint8_t(c.enable)});
        auto mask = out[0]->getTlv(uint8_t(0x10));
        EXPECT_EQ(mask != nullptr, c.withMask) << c.hardware << " " << c.enable;
        if (mask) {
            // The mask travels as a 64-bit word with the lowest byte first, so 3 becomes a byte 3
            // followed by seven zeros.
            EXPECT_EQ(mask->value(), (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0}));
        }
    }
}

TEST_F(QJQmiPdsManagerTests, TrackingSessionsSendTheDefaultSessionOnlyWhenChanged) {
    startToRunning();
    struct Case {
        int timeout, period, accuracy;
        uint8_t mode;
        size_t defaults;
    };
    // The rows depend on each other, because a change is measured against the session before. The
    // second row changes the mode and sends two default-session requests, the third repeats it and
    // sends one, and the fourth changes timeout, period and accuracy and sends two again.
    const Case cases[] = {{255, 1, 400, 0, 1}, {255, 1, 400, 2, 2}, {255, 1, 400, 2, 1}, {30, 5, 50, 2, 2}};
    for (const Case& c : cases) {
        pvsim::modem().clearJournal();
        pds->startTrackingSessionWithTimeout(c.timeout, c.period, c.accuracy, c.mode);
        pvtest::drain();
        auto sessions = sent(0x002A);
        EXPECT_EQ(sessions.size(), c.defaults) << c.timeout << " " << int(c.mode);
        ASSERT_FALSE(sessions.empty());
        // The last request is the one that counts, as it carries the new values when there are
        // two. Its ten bytes are the mode, the timeout, and two four-byte words for period and
        // accuracy. An accuracy of 400 shows as 144 in the lowest byte, 400 - 256.
        auto value = sessions.back()->getTlv(uint8_t(0x01))->value();
        ASSERT_EQ(value.size(), 10u);
        EXPECT_EQ(value[0], c.mode);
        EXPECT_EQ(value[1], uint8_t(c.timeout));
        EXPECT_EQ(value[2], uint8_t(c.period));
        EXPECT_EQ(value[6], uint8_t(c.accuracy));
        EXPECT_EQ(sent(0x0031).size(), 1u);
        EXPECT_EQ(sent(0x0031).back()->getTlv(uint8_t(0x01))->value(), std::vector<uint8_t>{1});
    }
}

TEST_F(QJQmiPdsManagerTests, DeleteMaskOnLaterHardwareMapsEachConstellation) {
    TearDown();
    setUpWithHardware(kLaterHardware);
    startToRunning();
    pvsim::modem().clearJournal();
    // Passes wide masks so that each constellation's share can be seen on its own. The second mask
    // arrives unchanged in TLV 0x11, while the first is spread over several TLVs, each limited to
    // the bits its constellation has.
    run([&] { manager->sendResetGpsServiceData(true, 0x1F1FFF, true, 0x3FF); });
    auto reset = sent(0x0034);
    ASSERT_EQ(reset.size(), 1u);
    // Gives no value when the TLV is missing or is not four bytes long. Comparing such a result
    // with a number fails, so a wrong length is caught as well as an absent record.
    auto word = [&](uint8_t type) -> std::optional<uint32_t> {
        auto tlv = reset[0]->getTlv(type);
        if (!tlv || tlv->getValueLength() != 4)
            return std::nullopt;
        uint32_t v = 0;
        std::memcpy(&v, tlv->getValue(), 4);
        return v;
    };
    EXPECT_EQ(word(0x13), 0x3Fu);
    EXPECT_EQ(word(0x14), 0xFFu);
    EXPECT_EQ(word(0x15), 0x7Fu);
    if (QJPlatformInfo::supportsGnssResetSetA()) {
        EXPECT_EQ(word(0x16), 0x7Fu);
    }
    if (QJPlatformInfo::supportsGnssResetSetB()) {
        EXPECT_EQ(word(0x17), 0x17Fu);
    }
    if (QJPlatformInfo::supportsGnssResetSetC()) {
        EXPECT_EQ(word(0x18), 0x17Fu);
    }
    EXPECT_EQ(word(0x11), 0x3FFu);
    EXPECT_FALSE(word(0x10));
}

TEST(QJQmiPdsManagerParsing, ServiceStateAnswersOfAnyShapeAreReadSafely) {
    struct Case {
        std::vector<uint8_t> value;
        bool parsed;
        bool hasTracking;
        uint8_t tracking;
    };
    // One byte is enough for an answer, two bring the tracking state. A state of 7 is read as 0
    // while still counting as present, and bytes after the second are ignored, so {0, 1, 9} gives
    // state 1.
    const Case cases[] = {{{}, false, false, 0},
                          {{1}, true, false, 0},
                          {{1, 2}, true, true, 2},
                          {{1, 7}, true, true, 0},
                          {{0, 1, 9}, true, true, 1}};
    for (const Case& c : cases) {
        auto reply = QMIServiceMsg::create(uint16_t(0x0020));
        reply->addTlv(Tlv::create(0x01, c.value.data(), c.value.size()));
        QJQmiPdsManager::ServiceState answer;
        EXPECT_EQ(QJQmiPdsManager::parseGpsServiceState(*reply, answer), c.parsed) << c.value.size();
        EXPECT_EQ(answer.hasTrackingState, c.hasTracking) << c.value.size();
        EXPECT_EQ(answer.trackingState, c.tracking) << c.value.size();
    }
    // The services word decides the enabled flag when it is there.
    auto reply = QMIServiceMsg::create(uint16_t(0x0020));
    // The two records contradict each other on purpose: the flag byte says disabled, the services
    // word has its lowest bit set. The result shows that the word wins.
    const uint8_t state[] = {0, 2};
    const uint8_t services[] = {1, 0, 0, 0, 0, 0, 0, 0};
    reply->addTlv(Tlv::create(0x01, state, sizeof state));
    reply->addTlv(Tlv::create(0x10, services, sizeof services));
    QJQmiPdsManager::ServiceState answer;
    ASSERT_TRUE(QJQmiPdsManager::parseGpsServiceState(*reply, answer));
    EXPECT_TRUE(answer.enabled);

    // A fixed seed makes a failing round repeatable. Each record has 0 to 11 bytes and is left out
    // about one time in four, so lengths around the expected sizes come up often. The return value
    // is not looked at; what must hold for any input is that the tracking state is at most 2.
    std::mt19937 random(72);
    for (int round = 0; round < 2000; ++round) {
        auto noisy = QMIServiceMsg::create(uint16_t(0x0020));
        for (uint8_t type : {uint8_t(0x01), uint8_t(0x10)}) {
            std::vector<uint8_t> value(random() % 12);
            for (auto& b : value)
                b = uint8_t(random());
            if (random() % 4)
                noisy->addTlv(Tlv::create(type, value.data(), value.size()));
        }
        QJQmiPdsManager::ServiceState out;
        QJQmiPdsManager::parseGpsServiceState(*noisy, out);
        EXPECT_LE(out.trackingState, 2);
    }
}

// Makes a message that looks as if the modem had sent it: marked as a response, with the result
// record added before the others. An error of 0 is a good answer. Feeding it to handleResponse()
// tests the handling without a request having been made.
QMIServiceMsgRef reply(uint16_t id, qmi::Error error, std::vector<TlvRef> tlvs = {}) {
    auto message = QMIServiceMsg::create(id);
    message->setFrameFields(kPds, qmi::FrameKind::kResponse, 1);
    message->addResult(error);
    for (auto& tlv : tlvs)
        message->addTlv(tlv);
    return message;
}

TEST_F(QJQmiPdsManagerTests, ErrorResponsesAreExpectedWarnedOrFatalToTheInitialisation) {
    startToRunning();
    struct Case {
        uint16_t id;
        qmi::Error error;
        const char* line; // expected in the log
        bool fault;       // an error line at fault level
    };
    // The same request is judged by its error code: 26 to request 0x0001 is tolerated without a
    // fault, 3 is a fault. For 0x0037 three codes are warnings with texts of their own. A null
    // line means that no particular text is expected.
    const Case cases[] = {
        {0x0037, 70, "#Warning QMI QMI_PDS_INJECT_XTRA_DATA warning response", false},
        {0x0037, 76, "#Warning QMI QMI_PDS_INJECT_XTRA_DATA warning response", false},
        {0x0037, 48, "when trying to inject XTRA. Baseband may not be ready to receive XTRA.", false},
        {0x002D, 23, "QMI_PDS_FORCE_XTRA_DOWNLOAD response ecode 0x17", false},
        {0x0001, 26, nullptr, false},
        {0x0001, 3, "QMI error response: 0x01    1, error:", true},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        auto response = reply(c.id, c.error);
        run([&] { manager->handleResponse(*response); });
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.id << " " << c.error;
        }
        // The filter narrows the search to fault lines, because the same text may also be written
        // at a lower level. This way a change of level is noticed even when the wording stays the
        // same.
        EXPECT_EQ(log.contains("QMI error response: ", {.type = kPVLogTypeFault}), c.fault)
            << c.id << " " << c.error;
        // In Running no error moves the state.
        EXPECT_EQ(state(), QJQmiPdsManager::Running) << c.id << " " << c.error;
    }
}

// While initialising, errors to the listed requests and the tolerated codes leave the state alone; any
// other error hands recovery on. Sensor-data errors before both streams are ready are debug lines only.
TEST_F(QJQmiPdsManagerTests, ErrorsWhileInitialisingSpareTheListedRequestsAndCodes) {
    getService();
    // The clock is not advanced, so the manager stays in the 4 s wait with nothing sent. The
    // answers handed in below are therefore the sole cause of any change of state.
    pds->startClient();
    pvtest::drain();
    ASSERT_EQ(state(), QJQmiPdsManager::Initializing);
    struct Case {
        uint16_t id;
        qmi::Error error;
    };
    const Case spared[] = {{0x002D, 3}, {0x0031, 3}, {0x0034, 1}, {0x0037, 48}, {0x0052, 3}, {0x0053, 3},
                           {0x00A1, 3}, {0x5559, 3}, {0xAA07, 3}, {0x0001, 26}, {0x0001, 70},
                           {0x0001, 75}, {0x0001, 76}};
    for (const Case& c : spared) {
        auto response = reply(c.id, c.error);
        run([&] { manager->handleResponse(*response); });
        EXPECT_EQ(state(), QJQmiPdsManager::Initializing) << c.id << " " << c.error;
    }
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // The same request 0x0001 was spared in the rows above for 26, 70, 75 and 76; with error 3 it
    // is fatal. The log is checked since the recovery moves the state on before the test could
    // read it.
    auto fatal = reply(0x0001, 3);
    run([&] { manager->handleResponse(*fatal); });
    EXPECT_TRUE(log.contains("QCLIENT_STATE, newState, HandleError, prevState, Initializing"));
}

TEST_F(QJQmiPdsManagerTests, SensorDataErrorsAreFaultsOnlyOnceBothStreamsAreReady) {
    startToRunning();
    struct Case {
        bool accel, gyro;
        qmi::Error error;
        bool fault;
    };
    // Codes 3 and 70 are excused while one of the streams is not ready and become faults once both
    // are. Code 4 is a fault even with neither ready, so the excuse holds for certain codes and
    // not for the request as a whole.
    const Case cases[] = {{false, false, 3, false}, {true, false, 70, false}, {false, true, 3, false},
                          {true, true, 3, true},    {true, true, 70, true},   {false, false, 4, true}};
    // A good answer logs the engine's count of samples used, not the result.
    {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        // The record holds a four-byte count, here 7, followed by one more byte, here 3. Both are
        // logged as samples used. The third check makes sure that the result record 0x02 is not
        // mistaken for such a count.
        const uint8_t used[] = {7, 0, 0, 0, 3};
        auto response = reply(0x0052, 0, {Tlv::create(0x10, used, sizeof used)});
        run([&] { manager->handleResponse(*response); });
        EXPECT_TRUE(log.contains("QMI_PDS_INJECT_SENSOR_DATA 0x10 samples used 7"));
        EXPECT_TRUE(log.contains("QMI_PDS_INJECT_SENSOR_DATA 0x10 samples used 3"));
        EXPECT_FALSE(log.contains("QMI_PDS_INJECT_SENSOR_DATA 0x02"));
    }
    for (const Case& c : cases) {
        run([&] { manager->setStreamingReadyForTesting(c.accel, c.gyro); });
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        auto response = reply(0x0052, c.error);
        run([&] { manager->handleResponse(*response); });
        EXPECT_TRUE(log.contains("QMI error response: 0x52")) << c.accel << c.gyro << c.error;
        EXPECT_EQ(log.contains("QMI error response: ", {.type = kPVLogTypeFault}), c.fault)
            << c.accel << c.gyro << c.error;
    }
}

// The watchdog times a message from its arrival, the wait for the manager's silo included: a silo that
// is stuck is what it is there to catch.
TEST_F(QJQmiPdsManagerTests, TheWatchdogTimesAnIndicationWhileTheSiloIsStillBusy) {
    ScopedSetting diag("GpsZephyrQmiDiag", true);
    startToRunning();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    std::mutex gate;
    std::condition_variable opened;
    bool held = false, release = false;
    // Occupies the silo with a block that waits for the test's signal, so nothing else can run
    // there. The block uses this function's locals by reference; it has to be released and
    // finished before the function returns.
    silo()->async([&] {
        std::unique_lock<std::mutex> lock(gate);
        held = true;
        opened.notify_all();
        opened.wait(lock, [&] { return release; });
    });
    {
        // Waits until the block really holds the silo. Without this the indication could be
        // handled before the block starts, and the watchdog's start would prove nothing about a
        // busy silo.
        std::unique_lock<std::mutex> lock(gate);
        opened.wait(lock, [&] { return held; });
    }
    const uint8_t ready = 0;
    pvsim::modem().indicate(kPds, 0x0085, {Tlv::create(0x01, &ready, 1)});
    // Polls the log instead of draining, as a drain would wait for the silo that is being held.
    // The result is kept and checked after the release, so the silo is freed whatever the outcome.
    const bool timed =
        pvtest::pollUntil([&] { return log.contains("#qmidiag,start,com.veltrix.vantaged.processPds"); });
    {
        std::lock_guard<std::mutex> lock(gate);
        release = true;
    }
    opened.notify_all();
    pvtest::drain();
    EXPECT_TRUE(timed);
    // The cancel line comes once the indication has been handled on the freed silo. Together with
    // the line for the received message it shows that the watchdog covers the time from arrival to
    // the end of the processing.
    EXPECT_TRUE(
        pvtest::waitUntil([&] { return log.contains("#qmidiag,cancel,com.veltrix.vantaged.processPds"); }));
    EXPECT_TRUE(log.contains("GPSTT,Received,QMI_PDS_IND_TIME_TRANSFER"));
}

TEST_F(QJQmiPdsManagerTests, AnErrorDuringInitialisationHandsRecoveryOnWithItsReason) {
    // Replaces the modem's answer to the event-report request by error 3, which is not among the
    // tolerated codes. The request is part of the initialisation burst, so the failure comes while
    // the state is still Initializing.
    pvsim::modem().setResponder(kPds, 0x0001, [](const QMIServiceMsg&) {
        return pvsim::Modem::Answer{3, {}, false};
    });
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    startToRunning();
    EXPECT_TRUE(log.contains("QCLIENT_STATE, newState, HandleError, prevState, Initializing"));
    bool reasoned = false;
    // The reason has to reach the telephony side, so it is looked for in that simulator's journal.
    // Both parts must stand in the same call: the name of the error and the request it answered,
    // here with its namespace and the message number 1.
    for (const auto& call : pvsim::Telephony::journal())
        reasoned |= call.text.find("Qmi Error Response: QMI_ERR_") != std::string::npos &&
                    call.text.find(",MSG,qmi::pds::QMI_PDS_SET_EVENT_REPORT,1\n") != std::string::npos;
    EXPECT_TRUE(reasoned);
}

TEST_F(QJQmiPdsManagerTests, TheDataResetIsRetriedFiveTimesThenGivenUp) {
    startToRunning();
    run([&] { manager->setGnssDeleteMask(0x1, 0x2); });
    pvsim::modem().setResponder(kPds, 0x0034, [](const QMIServiceMsg&) {
        return pvsim::Modem::Answer{3, {}, false};
    });
    pvsim::modem().clearJournal();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // The first request and its repeats make five in all; the failing answer drives each next
    // attempt and the advanced clock gives them their time. After giving up the counter is back at
    // zero, so a later deletion starts with all its attempts.
    run([&] { manager->sendResetGpsServiceData(true, 0x1, true, 0x2); });
    advance(3);
    EXPECT_EQ(sent(0x0034).size(), 5u);
    EXPECT_TRUE(log.contains("Failed to reset the gps service data after 5 attempts"));
    EXPECT_EQ(onSilo([&] { return manager->resetAttempts(); }), 0u);
    // A good answer clears the pending deletion.
    pvsim::modem().setResponder(kPds, 0x0034, [](const QMIServiceMsg&) { return pvsim::Modem::Answer{}; });
    // Marks the deletion as pending and sends it again, now with a modem that accepts. The pending
    // flag is what a good answer must clear; if it stayed set the deletion could be repeated
    // later.
    run([&] { manager->clearGnssData(); });
    run([&] { manager->sendResetGpsServiceData(true, 0x1F1FFF, true, 0x3FF); });
    EXPECT_FALSE(onSilo([&] { return manager->clearGnssDataPending(); }));
}

TEST_F(QJQmiPdsManagerTests, ResponsesThatAreNotResultsOrFailedResetsAreHandled) {
    startToRunning();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // A transport error is not an answer of the engine, so it has no result code to judge. It is
    // logged as a warning and leaves Running as it is.
    auto timedOut = QMIServiceMsg::createTransportError(0x0020, qmi::TransportError::kTimedOut);
    run([&] { manager->handleResponse(*timedOut); });
    EXPECT_TRUE(log.contains("#Warning Not a qmi result: 1"));
    EXPECT_EQ(state(), QJQmiPdsManager::Running);
    // The reset request 0x0000 is the exception to the rule that errors in Running leave the state
    // alone: if it fails, the client is handed to the recovery.
    auto reset = reply(0x0000, 5);
    run([&] { manager->handleResponse(*reset); });
    EXPECT_TRUE(log.contains("QCLIENT_STATE, newState, HandleError, prevState, Running"));
}

TEST_F(QJQmiPdsManagerTests, SuplAnswersWithNamesOfEveryLength) {
    getService();
    struct Case {
        uint16_t id;
        std::vector<uint8_t> tlv10;
        std::vector<uint8_t> tlv11;
        const char* line;
    };
    // The name's own count is checked against the bytes that are there. Five with seven letters
    // behind it is reported as an error in the length, five with three as a corrupted record, and
    // three with three is accepted. The rows for 0x0079 do the same for a name without the four
    // bytes in front.
    const Case cases[] = {
        {0x0077,
         {1, 0, 0, 0},
         {2, 0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 'f', 'g'},
         "SUPL: Error in apnName byte array length 5 7"},
        {0x0077, {1, 0, 0, 0}, {2, 0, 0, 0, 5, 'a', 'b', 'c'}, "SUPL: corrupted TLV 3"},
        {0x0077, {1, 0, 0, 0}, {2, 0, 0, 0, 3, 'a', 'b', 'c'}, "SUPL: apnName,"},
        {0x0077, {1, 0, 0, 0}, {}, "SUPL: missing TLV 0x11"},
        {0x0079, {4, 'h', 's', 'l', 'p', 'x'}, {}, "SUPL: Error in hslp byte array length 4 5"},
        {0x0079, {4, 'h', 's'}, {}, "SUPL: corrupted TLV 2"},
        {0x0079, {2, 'h', 's'}, {}, "SUPL: hslpName,"},
        {0x0079, {}, {}, "SUPL: corrupted TLV 0"},
        {0x006D, {2, 0}, {}, "SUPL: corrupted TLV 2"},
        {0x006D, {2, 0, 0, 0}, {}, "SUPL: suplMaxVersion,2"},
        {0x0073, {1, 0, 0, 0, 2, 0}, {}, "SUPL: userPlanModeMask,0x1"},
    };
    for (const Case& c : cases) {
        std::vector<TlvRef> tlvs;
        // TLV 0x10 is added even when empty, so a row with {} sends a record of length zero. An
        // empty second column means that TLV 0x11 is absent, which has a message of its own.
        tlvs.push_back(Tlv::create(0x10, c.tlv10.data(), c.tlv10.size()));
        if (!c.tlv11.empty())
            tlvs.push_back(Tlv::create(0x11, c.tlv11.data(), c.tlv11.size()));
        auto response = reply(c.id, 0, tlvs);
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        run([&] { manager->handleResponse(*response); });
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    // Byte values stay below 12 and lengths below 20, so the count in front of a name is often
    // close to the number of bytes that follow. Fully random bytes would nearly always claim too
    // much and seldom reach the accepting branch.
    std::mt19937 random(103);
    for (int round = 0; round < 500; ++round) {
        std::vector<TlvRef> tlvs;
        for (uint8_t type : {uint8_t(0x10), uint8_t(0x11)}) {
            std::vector<uint8_t> value(random() % 20);
            for (auto& b : value)
                b = uint8_t(random() % 12);
            if (random() % 4)
                tlvs.push_back(Tlv::create(type, value.data(), value.size()));
        }
        const uint16_t ids[] = {0x0069, 0x006B, 0x006D, 0x006F, 0x0071,
                                0x0073, 0x0077, 0x0079, 0x0036, 0x0052};
        auto response = reply(ids[random() % std::size(ids)], 0, tlvs);
        run([&] { manager->handleResponse(*response); });
    }
}

TEST_F(QJQmiPdsManagerTests, TimeTransferIsEnabledOnlyWhenItsGatesAllow) {
    TearDown();
    setUpWithHardware(41, true);
    startToRunning();
    ASSERT_TRUE(QJPlatformInfo::supportsGpsTimeTransfer());
    auto sends = [&] { return sent(0x0085).size(); };
    // Asks for time transfer directly through the manager. The checks then close one gate after
    // another and reopen it, and the number of 0x0085 requests is a running total: it grows only
    // when a request has passed.
    run([&] { manager->sendSetTimeTransferConfig(1); });
    EXPECT_EQ(sends(), 1u);
    // Within 4.75 s of the first enable a second one is held back as recent. Disabling is not
    // subject to this and goes out at once.
    advance(4.75);
    run([&] { manager->sendSetTimeTransferConfig(1); });
    EXPECT_EQ(sends(), 1u) << "recent enable";
    run([&] { manager->sendSetTimeTransferConfig(0); });
    EXPECT_EQ(sends(), 2u) << "disabling is always sent in Running";
    run([&] { manager->setLastDpoActiveForTesting(true); });
    run([&] { manager->sendSetTimeTransferConfig(1); });
    EXPECT_EQ(sends(), 2u) << "DPO active";
    run([&] { manager->setLastDpoActiveForTesting(false); });
    // A fix interval of 2 closes the gate and an interval of 1 opens it again. The DPO flag has
    // been cleared before, so the interval is the one reason left for the refusal.
    pds->startTrackingSessionWithTimeout(255, 2, 400, 0);
    pvtest::drain();
    run([&] { manager->sendSetTimeTransferConfig(1); });
    EXPECT_EQ(sends(), 2u) << "fix interval 2";
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pvtest::drain();
    run([&] { manager->sendSetTimeTransferConfig(1); });
    EXPECT_EQ(sends(), 3u);
    // Withdrawing the permission sends a disable by itself. The value 0 in the last request shows
    // that the fourth one is the switching off and not another enable.
    run([&] { manager->allowApBbTimeSync(false); });
    EXPECT_EQ(sends(), 4u);
    EXPECT_EQ(sent(0x0085).back()->getTlv(uint8_t(0x01))->value(), std::vector<uint8_t>{0});
}

TEST_F(QJQmiPdsManagerTests, LowPowerOverriddenBySettingKeepsItsValue) {
    // The setting exists before the environment is rebuilt, so the new manager is constructed with
    // it. The object is destroyed at the end of the test's body, before the framework's own
    // TearDown().
    ScopedSetting setting("GpsLowPowerEnable", 0LL);
    TearDown();
    SetUp();
    startToRunning();
    pvsim::modem().clearJournal();
    // The caller asks for true, yet the message carries 0 and the getter reports false: the
    // setting overrides the argument and the request is still sent.
    run([&] { manager->setLowPowerMode(true); });
    auto dpo = sent(0x0040);
    ASSERT_EQ(dpo.size(), 1u);
    EXPECT_EQ(dpo[0]->getTlv(uint8_t(0x10))->value(), std::vector<uint8_t>{0});
    EXPECT_FALSE(onSilo([&] { return manager->lowPowerMode(); }));
}

TEST_F(QJQmiPdsManagerTests, WifiBlankingBecomesAnInterferenceConfiguration) {
    struct Case {
        std::optional<long long> simulate;
        std::optional<long long> forceWifi;
        bool blanking;
        int channel;
        uint8_t tlv;
        std::vector<uint8_t> value; // empty: nothing sent
    };
    // Blanking on channel 36 sends zeros, on channel 6 the flag with the channel. A forced channel
    // 6 wins over both the argument 40 and blanking being off. A simulated value uses TLV 0x12
    // instead: 18 becomes the words 1 and 2, 3 becomes 0 and 3, and 7 sends nothing.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, 36, 0x10, {0, 0, 0, 0, 0}},
        {std::nullopt, std::nullopt, true, 6, 0x10, {1, 0, 0, 0, 6}},
        {std::nullopt, std::nullopt, false, 6, 0x10, {0, 0, 0, 0, 0}},
        {std::nullopt, 6, false, 40, 0x10, {1, 0, 0, 0, 6}},
        {18, std::nullopt, false, 0, 0x12, {1, 1, 0, 0, 0, 2, 0, 0, 0}},
        {3, std::nullopt, false, 0, 0x12, {1, 0, 0, 0, 0, 3, 0, 0, 0}},
        {7, std::nullopt, false, 0, 0x12, {}},
    };
    for (const Case& c : cases) {
        TearDown();
        std::vector<std::unique_ptr<ScopedSetting>> settings;
        if (c.simulate)
            settings.push_back(std::make_unique<ScopedSetting>("ImdSimulateBlank", *c.simulate));
        if (c.forceWifi)
            settings.push_back(std::make_unique<ScopedSetting>("ImdForceWifiAssociation", *c.forceWifi));
        SetUp();
        startToRunning();
        pvsim::modem().clearJournal();
        run([&] { manager->sendWlanBlankingData(c.blanking, false, c.channel, false, false); });
        auto imd = sent(0x5559);
        if (c.value.empty()) {
            EXPECT_TRUE(imd.empty()) << c.channel;
            // A refused value ends the round here, since the checks below need a message to look
            // at.
            continue;
        }
        ASSERT_EQ(imd.size(), 1u) << c.channel;
        ASSERT_NE(imd[0]->getTlv(c.tlv), nullptr);
        EXPECT_EQ(imd[0]->getTlv(c.tlv)->value(), c.value) << c.channel;
    }
}

TEST_F(QJQmiPdsManagerTests, SpiConfidenceAboveAHundredIsRefusedAndMountConfidenceCleared) {
    startToRunning();
    pvsim::modem().clearJournal();
    // Two values just outside the range 0 to 100 are tried together with the upper limit itself.
    // The request for status 1 appears once in the journal, for the confidence of 100.
    run([&] { manager->sendSetSpiStatus(1, 101); });
    run([&] { manager->sendSetSpiStatus(1, -1); }); // would go out as 255
    EXPECT_TRUE(sent(0x0047).empty());
    run([&] { manager->sendSetSpiStatus(1, 100); });
    EXPECT_EQ(sent(0x0047).size(), 1u);
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pvtest::drain();
    // A mount confidence of 150 is treated differently from an SPI confidence of 101: the message
    // goes out, with the state 2 kept and the confidence replaced by 0.
    run([&] { manager->sendSensorCfgMountState(2, 150); });
    auto mount = sent(0x0055);
    ASSERT_EQ(mount.size(), 1u);
    EXPECT_EQ(mount[0]->getTlv(uint8_t(0x10))->value(), (std::vector<uint8_t>{2, 0}));
}

// The enhanced navigation configuration's line, written whole in both logs when the receiver is set up.
TEST_F(QJQmiPdsManagerTests, TheEnhancedNavigationConfigurationIsLoggedWhole) {
    // Numbers such as 9.99999974738e-06 are 32-bit floats printed with the precision of a double,
    // the nearest float to 0.00001. Changing a field to double, or the number of printed digits,
    // would change this text.
    const std::string line =
        "QMI,0x0057,QMI_PDS_SET_NAVIGATION_CONFIG,GyroDataVariance,0.0625,GyroBiasRandomWalk,"
        "9.99999974738e-06,VirtualGyroGravityAvgLength,20,HeadingFilterMode,0,VelocityConstraintVariance,25,"
        "UseEnhancedSettings,1,VelocityRandomWalkSpectralDensity,0.0171360000968,"
        "AccelerationRandomWalkSpectralDensity,0.000507840013597,AngleRandomWalkSpectalDensity,"
        "0.00384459993802,RateRandomWalkSpectralDensity,0.000137759998324,SensorAlgorithmConfig,0,"
        "MaximumDeadReckoningTime_s,12,InsFilterCrossCheckSigmaLowThreshold,2,"
        "InsFilterCrossCheckSigmaHighThreshold,10,MaxVehicleDeadReckoningTime,120";
    getService();
    // Chosen before the client starts, because the navigation configuration is sent during the
    // initialisation burst. The two captures are in place by then as well, one for each log.
    pds->setUseEnhancedNavConfig(true);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJLegacyLineCapture legacy;
    pds->startClient();
    pvtest::drain();
    advance(5.25);
    ASSERT_FALSE(sent(0x0057).empty());
    const std::string head = "QMI,0x0057,QMI_PDS_SET_NAVIGATION_CONFIG,GyroDataVariance";
    std::vector<std::string> unified;
    // rfind with position 0 is a test for the beginning of the line. Comparing the collected lines
    // with a list of one requires that the line exists once, complete and not cut into pieces.
    for (const std::string& l : log.lines())
        if (l.rfind(head, 0) == 0)
            unified.push_back(l);
    EXPECT_EQ(unified, std::vector<std::string>{line});
    EXPECT_TRUE(legacy.contains(line + "\n"));
}

TEST_F(QJQmiPdsManagerTests, AVornelBasebandTakesTheShortNavigationConfigurationAndNoCellDatabase) {
    TearDown();
    setUpWithHardware(14);
    startToRunning();
    pvsim::modem().clearJournal();
    // On hardware 14 the cell database control sends nothing at all. The navigation configuration
    // is still sent, but with five TLVs, although the caller asks for the enhanced settings.
    run([&] { manager->enableCellDbControl(true); });
    EXPECT_TRUE(sent(0x005F).empty());
    qmi::pds::NavigationConfig config;
    config.useEnhancedSettings = true;
    run([&] { manager->sendSetNavigationConfig(config); });
    auto nav = sent(0x0057);
    ASSERT_EQ(nav.size(), 1u);
    EXPECT_EQ(nav[0]->tlvCount(), 5u);
}

TEST_F(QJQmiPdsManagerTests, ThePulseGateFollowsTheIntervalAndAPendingPulse) {
    TearDown();
    setUpWithHardware(41, true);
    startToRunning();
    // The midpoint is rounded down: 1000 + 3 / 2 in whole ticks is 1001. It stands for the moment
    // of the pulse between the readings taken before and after it.
    EXPECT_EQ(QJQmiPdsManager::pulseMidpoint(1000, 1003), 1001u);
    struct Case {
        double since;
        bool pending;
        bool ok;
    };
    // With the default interval of 1 s, a pulse 0.4 s after the last one is too early and one
    // after 0.6 s passes. While a pulse is still unanswered, 1.5 s is not enough; after 2.1 s the
    // old pulse counts as missed and the way is free.
    const Case cases[] = {{0.4, false, false}, {0.6, false, true}, {1.5, true, false}, {2.1, true, true}};
    for (const Case& c : cases) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        run([&] {
            // State and question share one block on the silo, so the time since the last pulse is
            // exactly what the case says. The manager is asked directly here because the code
            // already runs on its silo.
            manager->setPulseStateForTesting(QJCommonGetMachAbsoluteTimeSeconds() - c.since, c.pending, 1, 1);
            EXPECT_EQ(manager->isOkToSendTimeTransferPulse(), c.ok) << c.since;
            if (c.pending && c.ok) {
                // Passing the gate gives up the old pulse. If it stayed pending, an answer
                // arriving late could be matched with the readings of the new pulse.
                EXPECT_FALSE(manager->pulsePending());
            }
        });
        EXPECT_EQ(log.contains("GPSTT,bbLikelyMissedPulse"), c.pending && c.ok) << c.since;
    }
    // Not ready or not enabled: never.
    run([&] {
        manager->setPulseStateForTesting(0, false, 0, 1);
        EXPECT_FALSE(manager->isOkToSendTimeTransferPulse());
        manager->setPulseStateForTesting(0, false, 1, 0);
        EXPECT_FALSE(manager->isOkToSendTimeTransferPulse());
    });
}

TEST_F(QJQmiPdsManagerTests, APulseIsTimedAndTheEnginesAnswerReachesTheControllers) {
    TearDown();
    setUpWithHardware(41, true);
    startToRunning();
    Subscriber subscriber(vendor);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationTimeTransfer);
    // Builds the 17 bytes of the time record: week, milliseconds, two floats, source, leap seconds
    // and their uncertainty. The floats are copied as they lie in memory, which matches the
    // lowest-byte-first order of the other fields on a little-endian machine.
    auto pulseData = [](int8_t source) {
        std::vector<uint8_t> v = {0x10, 0x08, 0x40, 0x42, 0x0F, 0x00};
        const float bias = 0.5f, unc = 0.1f;
        v.insert(v.end(), reinterpret_cast<const uint8_t*>(&bias),
                 reinterpret_cast<const uint8_t*>(&bias) + 4);
        v.insert(v.end(), reinterpret_cast<const uint8_t*>(&unc), reinterpret_cast<const uint8_t*>(&unc) + 4);
        v.push_back(uint8_t(source));
        v.push_back(18);
        v.push_back(0);
        return v;
    };
    struct Case {
        int8_t source;
        const char* line;
        size_t raised;
    };
    // The third column is a running total for the one subscriber, so the row that raises a
    // notification stands last. Sources 3 and 14 are both dropped, but with different lines: one
    // is known and not valid, the other is not handled.
    const Case cases[] = {{3, "GPSTT,timeSource not valid,discarding BB pulse indication", 0},
                          {14, "GPSTT,Unhandled time source,14", 0},
                          {4, "GPSTT,notifying clients with pulse timing", 1}};
    for (const Case& c : cases) {
        run([&] { manager->setPulseStateForTesting(0, false, 1, 1); });
        pvsim::modem().clearJournal();
        const size_t pulses = pvsim::modem().timeSyncPulses().size();
        // Raising a pulse does two things, and both are checked: the line to the baseband is
        // pulsed once, and request 0x0087 tells the engine when. From then on the pulse is pending
        // until an answer comes.
        run([&] { manager->sendTimeTransferPulse(); });
        ASSERT_EQ(pvsim::modem().timeSyncPulses().size(), pulses + 1) << int(c.source);
        ASSERT_EQ(sent(0x0087).size(), 1u) << int(c.source);
        EXPECT_TRUE(onSilo([&] { return manager->pulsePending(); }));
        // The answer has to come shortly after the pulse to be accepted as its answer; 0.05 s is
        // within that time, while a test below shows that 0.25 s is not.
        clock.advance(0.05);
        pvtest::drain();
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        const uint8_t valid = 1;
        auto data = pulseData(c.source);
        pvsim::modem().indicate(kPds, 0x0086,
                                {Tlv::create(0x01, &valid, 1), Tlv::create(0x02, data.data(), data.size())});
        pvtest::drain();
        EXPECT_TRUE(log.contains(c.line)) << int(c.source);
        EXPECT_EQ(subscriber.notifications().size(), c.raised) << int(c.source);
        EXPECT_FALSE(onSilo([&] { return manager->pulsePending(); }));
        // A second answer to the same pulse finds no readings.
        pvsim::modem().indicate(kPds, 0x0086,
                                {Tlv::create(0x01, &valid, 1), Tlv::create(0x02, data.data(), data.size())});
        pvtest::drain();
        EXPECT_TRUE(log.contains("absoluteTimeBefore,0,absoluteTimeAfter,0,discarding BB pulse indication"));
        EXPECT_EQ(subscriber.notifications().size(), c.raised);
    }
}

TEST_F(QJQmiPdsManagerTests, AReadyIndicationOfTheWrongLengthIsNotReady) {
    TearDown();
    setUpWithHardware(41, true);
    startToRunning();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    const uint8_t twoBytes[] = {1, 1};
    // Both bytes are 1, so reading just the first would give ready. The length decides: a record
    // of two bytes is reported as a parse warning and the engine counts as not ready. The number
    // 133 in the line is message 0x0085.
    pvsim::modem().indicate(kPds, 0x0085, {Tlv::create(0x01, twoBytes, 2)});
    pvtest::drain();
    EXPECT_TRUE(log.contains("GPSTT,QMI_PDS_TIME_TRANSFER_NOT_READY"));
    EXPECT_TRUE(log.contains("#Warning TLV parse:,msg,133,tlv,1,size,2"));
    // Time-transfer TLVs of every length are read safely.
    std::mt19937 random(109);
    // Odd rounds build a ready indication and even rounds a pulse answer, each with up to four
    // records of 0 to 19 bytes. The pulse data is unpacked once directly and once through
    // handleIndication(), so the parsing runs also where the manager would have dropped the
    // message earlier.
    for (int round = 0; round < 500; ++round) {
        auto indication = QMIServiceMsg::create(uint16_t(round % 2 ? 0x0085 : 0x0086));
        for (uint8_t type : {uint8_t(0x01), uint8_t(0x02), uint8_t(0x10), uint8_t(0x11)}) {
            std::vector<uint8_t> value(random() % 20);
            for (auto& b : value)
                b = uint8_t(random());
            if (random() % 3)
                indication->addTlv(Tlv::create(type, value.data(), value.size()));
        }
        QJQmiPdsManager::unpackTimeTransferPulseData(*indication);
        run([&] { manager->handleIndication(*indication); });
    }
}

namespace {
// TLV 0x02 of a pulse answer: week 0x0810, 1,000,000 ms, bias 0.5, uncertainty 0.1, 18 leap seconds.
std::vector<uint8_t> pulseTimeData(int8_t source, uint8_t leapSecondUnc = 0) {
    std::vector<uint8_t> v = {0x10, 0x08, 0x40, 0x42, 0x0F, 0x00};
    const float bias = 0.5f, unc = 0.1f;
    v.insert(v.end(), reinterpret_cast<const uint8_t*>(&bias), reinterpret_cast<const uint8_t*>(&bias) + 4);
    v.insert(v.end(), reinterpret_cast<const uint8_t*>(&unc), reinterpret_cast<const uint8_t*>(&unc) + 4);
    v.push_back(uint8_t(source));
    v.push_back(18);
    v.push_back(leapSecondUnc);
    return v;
}
} // namespace

// The whole exchange through the simulated modem: the engine's tracking state enables time transfer one
// interval later, the ready indication raises a pulse one interval later, the pulse time goes to the
// engine in nanoseconds of the tick clock, the engine's answer reaches the controllers with the same
// readings, and the answer schedules the next pulse.
TEST_F(QJQmiPdsManagerTests, TimeTransferRunsAsALoopFromTheEnginesTrackingState) {
    TearDown();
    setUpWithHardware(41, true);
    startToRunning();
    Subscriber subscriber(vendor);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationTimeTransfer);
    pvsim::modem().clearJournal();
    const uint8_t tracking[] = {1, 2};
    // A tracking state of 2 arrives as an unasked indication. It does not enable time transfer at
    // once: the request is missing after the drain and appears after one interval of 1 s.
    pvsim::modem().indicate(kPds, 0x0020, {Tlv::create(0x01, tracking, 2)});
    pvtest::drain();
    EXPECT_TRUE(sent(0x0085).empty());
    advance(1.0);
    ASSERT_EQ(sent(0x0085).size(), 1u);
    EXPECT_EQ(sent(0x0085)[0]->getTlv(uint8_t(0x01))->value(), std::vector<uint8_t>{1});

    const uint8_t ready = 1;
    const size_t pulses = pvsim::modem().timeSyncPulses().size();
    pvsim::modem().indicate(kPds, 0x0085, {Tlv::create(0x01, &ready, 1)});
    // The wait is split so that the pulse is seen to be absent at 0.75 s and present at 1 s. The
    // number of pulses before the indication is the base for both checks.
    advance(0.75);
    EXPECT_EQ(pvsim::modem().timeSyncPulses().size(), pulses) << "one interval first";
    advance(0.25);
    ASSERT_EQ(pvsim::modem().timeSyncPulses().size(), pulses + 1);
    const uint64_t tick = pvsim::modem().timeSyncPulses().back();
    ASSERT_EQ(sent(0x0087).size(), 1u);
    uint64_t nanoseconds = 0;
    ASSERT_TRUE(sent(0x0087)[0]->getTlv(uint8_t(0x01))->getQWord(nanoseconds));
    // The expected value repeats the conversion with the same factor and the same cut to a whole
    // number. Another way to the same quantity might differ in the last digits, and the comparison
    // is exact.
    EXPECT_EQ(nanoseconds, uint64_t(QJCommonMachTicksToSeconds(tick) * 1000000000.0));

    clock.advance(0.05);
    pvtest::drain();
    const uint8_t valid = 1;
    auto data = pulseTimeData(4);
    pvsim::modem().indicate(kPds, 0x0086, {Tlv::create(0x01, &valid, 1), Tlv::create(0x02, data.data(), data.size())});
    pvtest::drain();
    ASSERT_EQ(subscriber.notifications().size(), 1u);
    {
        std::lock_guard<std::mutex> lock(subscriber.mutex);
        const auto& got = subscriber.timeTransfers.back();
        // Both readings equal the pulse's tick because the virtual clock stands still while the
        // pulse is raised. In real time the two would differ, and the midpoint would go to the
        // engine.
        EXPECT_EQ(got.apPulseTime.absoluteTimeBefore, tick);
        EXPECT_EQ(got.apPulseTime.absoluteTimeAfter, tick);
        EXPECT_EQ(got.bbPulseTime.gpsWeek, 0x0810);
        EXPECT_EQ(got.bbPulseTime.gpsMs, 1000000u);
        EXPECT_FLOAT_EQ(got.bbPulseTime.timeBiasMs, 0.5f);
        EXPECT_EQ(got.bbPulseTime.timeSource, 4);
        EXPECT_EQ(got.bbPulseTime.leapSeconds, 18);
    }
    advance(1.0);
    EXPECT_EQ(pvsim::modem().timeSyncPulses().size(), pulses + 2) << "the answer schedules the next pulse";
    EXPECT_EQ(sent(0x0087).size(), 2u);
}

// Answers that are discarded still schedule the next pulse one interval later; a discarded answer
// raises nothing and leaves no pulse pending.
TEST_F(QJQmiPdsManagerTests, DiscardedPulseAnswersStillScheduleTheNextPulse) {
    TearDown();
    setUpWithHardware(41, true);
    startToRunning();
    Subscriber subscriber(vendor);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationTimeTransfer);
    struct Case {
        const char* line;
        bool hasValid;
        uint8_t valid;
        bool hasData;
        uint8_t leapSecondUnc;
        double delay;
    };
    // Each row spoils one thing in an otherwise good answer: the validity record is missing, says
    // no, the time record is missing, or the leap seconds are uncertain. The last row is a
    // flawless answer that comes 0.25 s after the pulse and is too old.
    const Case cases[] = {
        {"GPSTT,unexpected pulse validity tlv is not present", false, 1, true, 0, 0.05},
        {"GPSTT,time for pulse is not valid", true, 0, true, 0, 0.05},
        {"GPSTT,unexpected time transfer data tlv is not present", true, 1, false, 0, 0.05},
        {"GPSTT,leapSecondUncInSec != 0,discarding", true, 1, true, 1, 0.05},
        {"GPSTT,BB pulse time does not correspond to a recent pulse,discarding", true, 1, true, 0, 0.25},
    };
    for (const Case& c : cases) {
        run([&] { manager->setPulseStateForTesting(0, false, 1, 1); });
        run([&] { manager->sendTimeTransferPulse(); });
        // Taken after the pulse under test has been raised, so the one additional pulse counted at
        // the end of the round is the one the discarded answer has scheduled.
        const size_t pulses = pvsim::modem().timeSyncPulses().size();
        clock.advance(c.delay);
        pvtest::drain();
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        std::vector<TlvRef> tlvs;
        if (c.hasValid)
            tlvs.push_back(Tlv::create(0x01, &c.valid, 1));
        auto data = pulseTimeData(4, c.leapSecondUnc);
        if (c.hasData)
            tlvs.push_back(Tlv::create(0x02, data.data(), data.size()));
        pvsim::modem().indicate(kPds, 0x0086, tlvs);
        pvtest::drain();
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        EXPECT_TRUE(log.contains("GPSTT,Sending a pulse in 1.0")) << c.line;
        EXPECT_FALSE(onSilo([&] { return manager->pulsePending(); })) << c.line;
        EXPECT_TRUE(subscriber.notifications().empty()) << c.line;
        advance(1.0);
        EXPECT_EQ(pvsim::modem().timeSyncPulses().size(), pulses + 1) << c.line;
    }
    // Not allowed: the answer is dropped and schedules nothing.
    run([&] { manager->allowApBbTimeSync(false); });
    // With the permission withdrawn the answer must not keep the loop alive. The wait of 2.5 s
    // covers more than two intervals, so even a pulse that was scheduled late would be counted.
    const size_t pulses = pvsim::modem().timeSyncPulses().size();
    const uint8_t valid = 1;
    pvsim::modem().indicate(kPds, 0x0086, {Tlv::create(0x01, &valid, 1)});
    advance(2.5);
    EXPECT_EQ(pvsim::modem().timeSyncPulses().size(), pulses);
}

// Outside Running the pulse is still raised, but its time is not sent to the engine.
TEST_F(QJQmiPdsManagerTests, APulseOutsideRunningIsRaisedButItsTimeIsNotSent) {
    TearDown();
    setUpWithHardware(41, true);
    startToRunning();
    // The client is stopped by the modem after Running, without a reset before it, so it stays
    // stopped and does not reconnect while the pulse is being tried.
    pvsim::modem().raiseEvent(kPds, qmi::kClientStopped);
    pvtest::drain();
    ASSERT_EQ(state(), QJQmiPdsManager::Stopped);
    pvsim::modem().clearJournal();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    const size_t pulses = pvsim::modem().timeSyncPulses().size();
    run([&] {
        manager->setPulseStateForTesting(0, false, 1, 1);
        manager->sendTimeTransferPulse();
    });
    EXPECT_EQ(pvsim::modem().timeSyncPulses().size(), pulses + 1);
    EXPECT_TRUE(sent(0x0087).empty());
    EXPECT_TRUE(log.contains("GPSTT,state is not running,notSending"));
    // A failed pulse leaves nothing pending and sends nothing.
    pvsim::modem().setTimeSyncFails(true);
    run([&] {
        manager->setPulseStateForTesting(0, false, 1, 1);
        manager->sendTimeTransferPulse();
        EXPECT_FALSE(manager->pulsePending());
    });
    EXPECT_TRUE(log.contains("#Warning GPSTT,TelephonyBasebandAPTimeSync returned false"));
    pvsim::modem().setTimeSyncFails(false);
}

TEST_F(QJQmiPdsManagerTests, PositionInjectionsCarryWhatIsKnown) {
    startToRunning();
    // The largest finite float marks an altitude as unknown, and -1 does the same for the
    // ellipse's axes. Such values lead to a missing record and are not sent as numbers.
    constexpr float kUnknown = 3.402823466e+38f;
    // The two axes are combined to sqrt(900 + 1600) = 50 and scaled by 2 / 2.45, which gives about
    // 40.82. The ellipse row below uses this figure as its horizontal uncertainty.
    EXPECT_NEAR(QJQmiPdsManager::horizontalUncertaintyOfEllipse(30, 40), 50.0 * 2 / 2.45, 1e-4);
    struct Case {
        const char* name;
        float altEllipse, altSeaLevel, horzUnc;
        uint8_t horzConf;
        float a, b;
        std::vector<uint8_t> present;
        std::vector<uint8_t> absent;
    };
    // When both altitudes are known, the one above the ellipsoid goes out as 0x13 and the other is
    // left out; 0x14 is used when it is the only one. The horizontal confidence 0x17 is dropped
    // for 0 and for 100, so it appears for values strictly in between.
    const Case cases[] = {
        {"circular", kUnknown, kUnknown, 20, 68, -1, -1, {0x15, 0x17, 0x18}, {0x13, 0x14, 0x1D}},
        {"ellipse", 10, 12, 40.8f, 95, 30, 40, {0x13, 0x17, 0x1D}, {0x14}},
        {"sea level", kUnknown, 12, 20, 0, -1, -1, {0x14}, {0x13, 0x17}},
        {"confidence 100", kUnknown, kUnknown, 20, 100, -1, -1, {0x18}, {0x17}},
    };
    // Outside an emergency call a position is refused without a session, so one is started before
    // the rows run.
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pvtest::drain();
    for (const Case& c : cases) {
        pvsim::modem().clearJournal();
        QJQmiPdsManager::PositionInjection p;
        p.latitude = 1;
        p.longitude = 2;
        p.altEllipse = c.altEllipse;
        p.altSeaLevel = c.altSeaLevel;
        p.horzUnc = c.horzUnc;
        p.horzConf = c.horzConf;
        p.semiMajor = c.a;
        p.semiMinor = c.b;
        run([&] { manager->sendInjectPositionData(p); });
        auto sentPositions = sent(0x0038);
        ASSERT_EQ(sentPositions.size(), 1u) << c.name;
        for (uint8_t type : c.present)
            EXPECT_NE(sentPositions[0]->getTlv(type), nullptr) << c.name << " " << int(type);
        for (uint8_t type : c.absent)
            EXPECT_EQ(sentPositions[0]->getTlv(type), nullptr) << c.name << " " << int(type);
    }
    // A negative uncertainty is refused; zero becomes 3000 m.
    pvsim::modem().clearJournal();
    QJQmiPdsManager::PositionInjection p;
    p.horzUnc = -1;
    run([&] { manager->sendInjectPositionData(p); });
    EXPECT_TRUE(sent(0x0038).empty());
    p.horzUnc = 0;
    run([&] { manager->sendInjectPositionData(p); });
    ASSERT_EQ(sent(0x0038).size(), 1u);
    float unc = 0;
    // The decoded message is a temporary that lives until the end of the statement, so the four
    // bytes are copied out at once. A pointer kept for a later line would point into a message
    // that no longer exists.
    std::memcpy(&unc, sent(0x0038)[0]->getTlv(uint8_t(0x15))->getValue(), 4);
    EXPECT_FLOAT_EQ(unc, 3000.0f);
}

// Both forms of the service's position selector, through the adapter to the modem: the ellipse form's
// record 0x1D holds its axes and azimuth, its circle is the axes' sqrt(a^2 + b^2) at 95 %.
TEST_F(QJQmiPdsManagerTests, ThePositionSelectorsCarryACircleOrAnEllipseAtTheirConfidences) {
    startToRunning();
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pvtest::drain();
    constexpr double kUnknown = 3.402823466e+38;
    // A missing record gives an empty list, so the circle's row can ask for 0x1D with an empty
    // expectation. The helper below does the same for single bytes, with -1 as the sign for absent
    // or of the wrong length.
    auto floats = [](const TlvRef& tlv) {
        std::vector<float> out(tlv ? tlv->getValueLength() / 4 : 0);
        if (!out.empty())
            std::memcpy(out.data(), tlv->getValue(), out.size() * 4);
        return out;
    };
    auto byte = [](const TlvRef& tlv) {
        return tlv && tlv->getValueLength() == 1 ? int(tlv->getValue()[0]) : -1;
    };
    struct Case {
        const char* name;
        bool ellipse;
        float horizontal;
        int horizontalConfidence;
        std::vector<float> ellipseRecord;
    };
    for (const Case& c :
         {Case{"circle", false, 20.0f, 68, {}},
          Case{"ellipse", true, float(double(std::sqrt(2500.0f)) * 2 / 2.45), 95, {30.0f, 40.0f, 12.5f}}}) {
        SCOPED_TRACE(c.name);
        pvsim::modem().clearJournal();
        if (c.ellipse)
            pds->sendInjectPositionDataWithEllipse(1798761600000ULL, 37.5, -122.25, kUnknown, kUnknown, 30,
                                                   40, 12.5, 3000, 3, 0, 7, 9, 0, 0);
        else
            pds->sendInjectPositionData(1798761600000ULL, 37.5, -122.25, kUnknown, kUnknown, 20, 3000, 3, 0,
                                        7, 9, 0, 0);
        pvtest::drain();
        auto positions = sent(0x0038);
        ASSERT_EQ(positions.size(), 1u);
        // The comparison of floats is exact. The ellipse row therefore computes its expectation in
        // the same steps: the root as a float, the scaling as a double, then the cut to a float,
        // about 40.82 from the axes 30 and 40.
        EXPECT_EQ(floats(positions[0]->getTlv(uint8_t(0x15))), std::vector<float>{c.horizontal});
        EXPECT_EQ(byte(positions[0]->getTlv(uint8_t(0x17))), c.horizontalConfidence);
        EXPECT_EQ(byte(positions[0]->getTlv(uint8_t(0x18))), 68);
        EXPECT_EQ(floats(positions[0]->getTlv(uint8_t(0x1D))), c.ellipseRecord);
        EXPECT_EQ(floats(positions[0]->getTlv(uint8_t(0x16))), std::vector<float>{3000.0f});
    }
}

TEST_F(QJQmiPdsManagerTests, APositionGoesOutDuringACellularEmergencyWithoutASession) {
    startToRunning();
    QJQmiPdsManager::PositionInjection p;
    p.horzUnc = 10;
    run([&] { manager->sendInjectPositionData(p); });
    EXPECT_TRUE(sent(0x0038).empty());
    // The emergency state stands in for the session. The position is the same as the one just
    // refused, and the journal is not emptied, so one entry in it is the second attempt.
    run([&] { manager->applyEmergencyState(1); });
    run([&] { manager->sendInjectPositionData(p); });
    EXPECT_EQ(sent(0x0038).size(), 1u);
    run([&] { manager->applyEmergencyState(11); });
}

// The controller's own session after a call, in the order in which the manager may hear the call's end and
// the session's start: the service stays on for the session whatever the order, and the session's stop
// leaves the modem neither tracking nor serving.
TEST_F(QJQmiPdsManagerTests, ASessionStartedAtACallsEndKeepsTheServiceUntilItsStopWhateverTheOrder) {
    startToRunning();
    // The controller's two steps as one unit: service on, then the session. Handing it to run()
    // makes it a turn of its own; calling it inside another block puts it in the same turn as what
    // precedes it.
    auto startSession = [&] {
        manager->sendSetGpsServiceState(true);
        manager->startTrackingSession(255, 1, 400, 0);
    };
    // Reads the newest request with the given number. What an earlier request asked for does not
    // matter here: the modem keeps the last word, and that is what the checks are about.
    auto last = [&](uint16_t id) {
        auto requests = sent(id);
        return requests.empty() ? std::vector<uint8_t>{} : requests.back()->getTlv(uint8_t(0x01))->value();
    };
    struct Case {
        const char* name;
        std::function<void()> callEndsAndSessionStarts;
    };
    const Case cases[] = {
        {"the call's end first", [&] { run([&] { manager->applyEmergencyState(5); }); run(startSession); }},
        // Both on the controller's turn: the manager's own handling of the call's end comes after the start.
        {"the session first", [&] { run([&] {
             manager->applyEmergencyState(5);
             startSession();
         }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts with a new call, so the service is on for the emergency before the
        // session asks for it. The journal is emptied afterwards and holds just what the end of
        // the call and the session cause.
        run([&] { manager->applyEmergencyState(1); });
        pvsim::modem().clearJournal();
        c.callEndsAndSessionStarts();
        // Lets the manager's own handling of the call's end run. In the second case it comes after
        // the session's start, and switching the service off at that point would leave the session
        // without it.
        advance(0.5);
        EXPECT_EQ(last(0x0021).front(), 1) << "the session's service is on";
        EXPECT_EQ(last(0x0031), std::vector<uint8_t>{1});
        // The stop of the session and the release of the service must both reach the modem,
        // whichever order came before. A leftover claim from the call would keep the service on
        // here.
        run([&] {
            manager->stop();
            manager->sendSetGpsServiceState(false);
        });
        EXPECT_EQ(last(0x0021), std::vector<uint8_t>{0});
        EXPECT_EQ(last(0x0031), std::vector<uint8_t>{0});
    }
}

// The watchdog gives up on an engine that does not track as asked: the client goes with the recovery, so the
// session is ended at the modem before it (the controller's stop afterwards finds no client).
TEST_F(QJQmiPdsManagerTests, TheRecoveryEndsOurTrackingSessionAtTheModemBeforeTheClientGoes) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // The engine reports the service as enabled and the tracking state as 0, so a session that
    // asks for tracking finds a mismatch each time the ping looks.
    setStateAnswer({1, 0});
    startToRunning();
    run([&] {
        manager->enablePingTimer(true);
        manager->sendSetGpsServiceState(true);
        manager->startTrackingSession(255, 1, 400, 0);
    });
    pvsim::modem().clearJournal();
    // Long enough for the ping to count the mismatch up to its limit and to start the recovery.
    // The journal was emptied after the session's start, so the first 0x0031 found below is the
    // one that ends it.
    advance(33);
    ASSERT_TRUE(log.contains("#Warning QMI: TIMEOUT: wrong state track(1)"));
    const auto ids = sentIds();
    const auto stop = std::find(ids.begin(), ids.end(), uint16_t(0x0031));
    ASSERT_NE(stop, ids.end());
    EXPECT_EQ(sent(0x0031).back()->getTlv(uint8_t(0x01))->value(), std::vector<uint8_t>{0});
    ASSERT_FALSE(sent(0x0021).empty());
    EXPECT_EQ(sent(0x0021).back()->getTlv(uint8_t(0x01))->value(), std::vector<uint8_t>{0});
    // The search begins at the position of the tracking request, so a service request that came
    // before it would not satisfy the check. The order matters because the client is gone soon
    // after and nothing can be sent later.
    EXPECT_NE(std::find(stop, ids.end(), uint16_t(0x0021)), ids.end()) << "tracking off, then the service";
}

TEST_F(QJQmiPdsManagerTests, SensorBlocksGoOutFiftyAtATimeAndTheirCountMustFitTheData) {
    startToRunning();
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pvtest::drain();
    std::vector<QJQmiClientManager_Type::QJQmiSensorData> samples(120);
    // The times grow by 10 ms per sample, so the first time in a block tells which sample it
    // begins with: sample 50 has 1500 and sample 100 has 2000.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i].timeMs = uint32_t(1000 + 10 * i);
    const size_t bytes = samples.size() * sizeof samples[0];
    // Not streaming-ready: refused.
    run([&] { manager->sendInjectSensorData(16, false, samples.data(), bytes, 120); });
    EXPECT_TRUE(sent(0x0052).empty());
    run([&] { manager->setStreamingReadyForTesting(true, true); });
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Claims one sample more than the bytes hold. The whole call is refused, since reading the
    // 121st sample would go past the end of the data.
    run([&] { manager->sendInjectSensorData(16, false, samples.data(), bytes, 121); });
    EXPECT_TRUE(sent(0x0052).empty());
    EXPECT_TRUE(
        log.contains("#Warning GPS_SEN_AID: QMI_PDS_INJECT_SENSOR_DATA,not sent,type,0x10,numSamples,121"));
    run([&] { manager->sendInjectSensorData(16, true, samples.data(), bytes, 120); });
    auto blocks = sent(0x0052);
    ASSERT_EQ(blocks.size(), 3u);
    const uint32_t firsts[] = {1000, 1500, 2000};
    const uint8_t counts[] = {50, 50, 20};
    for (size_t i = 0; i < 3; ++i) {
        auto tlv = blocks[i]->getTlv(uint8_t(16));
        ASSERT_NE(tlv, nullptr);
        // A block is six bytes of header and 14 per sample: 706 bytes for 50 samples and 286 for
        // the last 20. The header holds the first sample's time, the flag given by the caller and
        // the count, and the samples carry their distance from that time.
        ASSERT_EQ(tlv->getValueLength(), 6 + 14u * counts[i]);
        uint32_t first = 0;
        std::memcpy(&first, tlv->getValue(), 4);
        EXPECT_EQ(first, firsts[i]);
        EXPECT_EQ(tlv->getValue()[4], 1);
        EXPECT_EQ(tlv->getValue()[5], counts[i]);
        EXPECT_EQ(tlv->getValue()[6 + 14], 10); // the second sample's offset
    }
}

TEST_F(QJQmiPdsManagerTests, VehicleBatchesAreLimitedAndOrderedInTime) {
    startToRunning();
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pvtest::drain();
    auto batch = [](size_t n, double step) {
        QJQmiPdsManager::VehicleSensorData data;
        // The axes are a bit mask, and axes that are not chosen are left out of the record. The y
        // value of 2.0 in the samples must therefore not appear, and z follows x directly.
        data.gyroAxes = 0x5; // x and z
        for (size_t i = 0; i < n; ++i)
            data.gyro.push_back({10.0 + step * double(i), 1.0f, 2.0f, 3.0f});
        return data;
    };
    struct Case {
        size_t n;
        double step;
        size_t sends;
    };
    // Fifty samples are the limit, so 51 send nothing; the batch is not cut down. Three samples
    // whose time runs backwards by 0.01 s are refused as well, although their number is small.
    for (Case c : {Case{51, 0.01, 0}, Case{50, 0.01, 1}, Case{3, -0.01, 0}}) {
        pvsim::modem().clearJournal();
        run([&] { manager->sendInjectVehicleData(batch(c.n, c.step)); });
        auto out = sent(0x007B);
        ASSERT_EQ(out.size(), c.sends) << c.n << " " << c.step;
        if (c.sends) {
            auto tlv = out[0]->getTlv(uint8_t(0x11));
            ASSERT_NE(tlv, nullptr);
            // A header of 13 bytes, then per sample a four-byte offset, the number of axes and one
            // float per axis. With two axes a sample takes 13 bytes, so 50 samples make 13 + 650 =
            // 663.
            EXPECT_EQ(tlv->getValueLength(), 13 + c.n * (5 + 8));
            EXPECT_EQ(tlv->getValue()[13 + 4], 2); // k = 2 axes
            float x = 0, z = 0;
            std::memcpy(&x, tlv->getValue() + 13 + 5, 4);
            std::memcpy(&z, tlv->getValue() + 13 + 9, 4);
            EXPECT_FLOAT_EQ(x, 1.0f);
            EXPECT_FLOAT_EQ(z, 3.0f);
        }
    }
    // An odometer reading below the first discards the batch.
    QJQmiPdsManager::VehicleSensorData odometer;
    odometer.odometer = {{1.0, 100.5}, {1.1, 99.0}};
    pvsim::modem().clearJournal();
    run([&] { manager->sendInjectVehicleData(odometer); });
    EXPECT_TRUE(sent(0x007B).empty());
}

// The record's first times, offsets (µs) and odometer steps (mm) are 32-bit words: a batch with a value
// outside them, or one that is not a number, is not sent (the conversion would be undefined).
TEST_F(QJQmiPdsManagerTests, VehicleValuesOutsideTheirWordsAreNotSent) {
    startToRunning();
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pvtest::drain();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto gyro = [](double first, double second) {
        QJQmiPdsManager::VehicleSensorData data;
        data.gyroAxes = 0x4;
        data.gyro = {{first, 0, 0, 1}, {second, 0, 0, 2}};
        return data;
    };
    auto odometer = [](double first, double second, double from, double to) {
        QJQmiPdsManager::VehicleSensorData data;
        data.odometer = {{first, from}, {second, to}};
        return data;
    };
    struct Case {
        const char* name;
        QJQmiPdsManager::VehicleSensorData data;
        // The limits are those of an unsigned 32-bit word, 4294967295. A first time of 5e6 s is
        // 5e9 ms, an offset of 4300 s is 4.3e9 µs and a step of 4.3e6 m is 4.3e9 mm; all three are
        // beyond it. The rows in range show that the same batches pass with ordinary values.
        bool sent;
    } cases[] = {
        {"gyro in range", gyro(100, 100.5), true},
        {"gyro first time beyond 32-bit ms", gyro(5e6, 5e6 + 1), false},
        {"gyro first time not a number", gyro(nan, 1), false},
        {"gyro offset beyond 32-bit us", gyro(100, 100 + 4300), false},
        {"gyro offset not a number", gyro(100, nan), false},
        {"odometer in range", odometer(100, 100.5, 10, 12), true},
        {"odometer step beyond 32-bit mm", odometer(100, 100.5, 10, 10 + 4.3e6), false},
        {"odometer base beyond 32 bits", odometer(100, 100.5, 5e9, 5e9 + 1), false},
        {"odometer distance not a number", odometer(100, 100.5, 10, nan), false},
        {"odometer offset beyond 32-bit us", odometer(100, 100 + 4300, 10, 12), false},
    };
    for (const Case& c : cases) {
        pvsim::modem().clearJournal();
        run([&] { manager->sendInjectVehicleData(c.data); });
        EXPECT_EQ(sent(0x007B).size(), c.sent ? 1u : 0u) << c.name;
    }
}

TEST_F(QJQmiPdsManagerTests, AbsoluteTimeIsFlooredAndSignalEnvironmentMapped) {
    startToRunning();
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pvtest::drain();
    run([&] { manager->sendInjectAbsoluteTimeRef(1798396215250ull, 50, 0, false); });
    auto time = sent(0x003D);
    ASSERT_EQ(time.size(), 1u);
    uint32_t unc = 0;
    // The time itself takes the first eight bytes of the record, so the uncertainty begins at
    // offset 8. The caller's 50 is raised to 1000.
    std::memcpy(&unc, time[0]->getTlv(uint8_t(0x01))->getValue() + 8, 4);
    EXPECT_EQ(unc, 1000u); // hardware 41 has no time transfer
    // Values outside the mapped range, such as 5 and 7, give 0, while 6 gives 2 like 1 does. The
    // number the controller uses is not the one on the wire, so both columns are needed.
    for (auto [in, out] : std::vector<std::pair<int, uint32_t>>{
             {0, 0}, {1, 2}, {2, 3}, {3, 4}, {4, 4}, {5, 0}, {6, 2}, {7, 0}})
        EXPECT_EQ(QJQmiPdsManager::signalEnvironmentValue(in), out) << in;
}

// The four requests the manager builds with the state-machine stack's builders reach the modem with the
// records' bytes (written by hand from their layouts).
TEST_F(QJQmiPdsManagerTests, SpeedDwellAndSignalEnvironmentRequestsCarryTheirRecords) {
    startToRunning();
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0); // the signal environment waits for a session
    pvtest::drain();
    // Writes the records of the one request as text, so a mismatch shows at a glance which byte
    // differs. If the number of requests is not one, the text says how many there were and cannot
    // match an expectation.
    auto tlvs = [&](uint16_t id) {
        std::string out;
        auto requests = sent(id);
        if (requests.size() != 1)
            return std::string("sent ") + std::to_string(requests.size());
        for (const auto& tlv : requests[0]->tlvs()) {
            char head[8];
            std::snprintf(head, sizeof head, "%s%02x:", out.empty() ? "" : " | ", tlv->getType());
            out += head;
            for (size_t i = 0; i < tlv->getValueLength(); ++i) {
                char byte[4];
                std::snprintf(byte, sizeof byte, "%02x", tlv->getValue()[i]);
                out += byte;
            }
        }
        return out;
    };
    struct Case {
        const char* name;
        std::function<void()> send;
        uint16_t id;
        std::string tlvs;
    };
    // The bytes are lowest first: 1.0f is 0x3F800000 and reads 0000803f, 3000 is 0x0BB8 and reads
    // b80b0000. Switching the dwell off leaves out the record with its 60 s, and the signal
    // environment 2 goes out as 3 by the mapping tested above.
    const Case cases[] = {
        {"speed", [&] { manager->sendInjectSpeedData(2, 0x0102030405060708ull, 1.0f, 0.5f); }, 0x008E,
         "01:020000000807060504030201 | 02:0000803f0000003f"},
        {"speed bounds",
         [&] { manager->sendInjectSpeedInequalityConstraint(1, 9, 3000, 0.0f, 2.0f); }, 0x0097,
         "01:010000000900000000000000 | 02:b80b00000000000000000040"},
        {"dwell on", [&] { manager->sendInjectGNSSMeasurementControl(true, 60); }, 0x0095,
         "01:01 | 10:3c000000"},
        {"dwell off", [&] { manager->sendInjectGNSSMeasurementControl(false, 60); }, 0x0095, "01:00"},
        {"signal environment", [&] { manager->sendInjectSignalEnvironment(2); }, 0x0096, "01:03000000"},
    };
    for (const Case& c : cases) {
        pvsim::modem().clearJournal();
        run(c.send);
        EXPECT_EQ(tlvs(c.id), c.tlvs) << c.name;
    }
}

// The checksum as its description reads: the file's bytes as one stream of 32-bit words (the first
// word the register, a short last word zero-padded and big-endian), divided bit by bit.
uint32_t referenceCrc(const std::vector<uint8_t>& bytes, bool bigEndian) {
    std::vector<bool> bits;
    // Appends one word with its most significant bit first. For the little order the bytes are
    // taken from the end, p[3] down to p[0], so that the highest byte of the word comes first in
    // the stream in either case.
    auto pushWord = [&](const uint8_t* p, bool big) {
        for (int i = 0; i < 4; ++i) {
            const uint8_t b = big ? p[i] : p[3 - i];
            for (int bit = 7; bit >= 0; --bit)
                bits.push_back((b >> bit) & 1);
        }
    };
    pushWord(bytes.data(), bigEndian);
    for (size_t at = 4; at < bytes.size(); at += 4) {
        uint8_t w[4] = {};
        const size_t n = std::min<size_t>(4, bytes.size() - at);
        std::copy(bytes.begin() + long(at), bytes.begin() + long(at + n), w);
        // A full word follows the file's order, a short one is read big-endian whatever that order
        // is. With six bytes, the last word is w = {b4, b5, 0, 0}, and its two zero bytes enter at
        // the end.
        pushWord(w, n == 4 ? bigEndian : true);
    }
    uint64_t h = 0;
    for (size_t i = 0; i < 32; ++i)
        h = (h << 1) | bits[i];
    for (size_t i = 32; i < bits.size(); ++i) {
        // The register is kept in 64 bits so that the bit pushed out at the top can be seen in bit
        // 32. The divisor has no bit there, so the mask removes it after the exclusive or.
        h = (h << 1) | bits[i];
        if (h & (1ull << 32))
            h = (h ^ 0x1BD65062ull) & 0xFFFFFFFFull;
    }
    if (h & 0x80000000ull)
        h ^= 0x8DEB2831ull;
    return uint32_t(h);
}

TEST(QJQmiPdsXtra, TheChecksumAgreesWithABitByBitDivision) {
    std::mt19937 random(1806);
    for (int round = 0; round < 400; ++round) {
        // Sizes run from 4 to 64 bytes, so each possible length of the last word comes up many
        // times. Both byte orders are tried on the same bytes.
        std::vector<uint8_t> bytes(4 + random() % 61);
        for (auto& b : bytes)
            b = uint8_t(random());
        for (uint8_t order : {uint8_t(0), uint8_t(1)})
            EXPECT_EQ(xtraCrc(bytes.data(), uint32_t(bytes.size()), order), referenceCrc(bytes, order != 0))
                << bytes.size();
    }
    // Without data the result is 0 even though a length of 10 is given; the pointer is looked at
    // before the length is used.
    EXPECT_EQ(xtraCrc(nullptr, 10, 0), 0u);
}

// Builds a file with a correct header and random content; the same arguments give the same bytes.
// Byte 0 is the byte order, byte 6 the version, bytes 7 to 10 the checksum, so the size has to be
// at least 11.
std::vector<uint8_t> xtraFile(size_t size, uint8_t version, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes)
        b = uint8_t(random());
    bytes[0] = 0;
    bytes[6] = version;
    // The checksum is computed over the file with its own field set to zero and written
    // afterwards. Computing it over the old random bytes would give a value the check cannot
    // reproduce.
    std::fill(bytes.begin() + 7, bytes.begin() + 11, 0);
    const uint32_t crc = xtraCrc(bytes.data(), uint32_t(size), 0);
    std::memcpy(bytes.data() + 7, &crc, 4);
    return bytes;
}

// A version-3 section of n bytes with its signature at s + 5.
void writeSection(std::vector<uint8_t>& file, size_t at, uint32_t n, uint32_t s) {
    file[at] = 0;
    std::memcpy(file.data() + at + 21, &n, 4);
    std::memcpy(file.data() + at + 25, &s, 4);
    // The checksum is taken over a copy in which its own field and the 64 signature bytes are
    // zero. The file keeps its signature bytes as they are, which is why changing them later does
    // not invalidate the section.
    std::vector<uint8_t> copy(file.begin() + long(at), file.begin() + long(at + n));
    std::fill(copy.begin() + 7, copy.begin() + 11, 0);
    // A signature reaching past the section is zeroed only as far as the section's checksum reads.
    std::fill(copy.begin() + long(s) + 5, copy.begin() + long(std::min<size_t>(s + 69, n)), 0);
    const uint32_t crc = xtraCrc(copy.data(), n, 0);
    std::memcpy(file.data() + at + 7, &crc, 4);
}

TEST(QJQmiPdsXtra, FilesAreCheckedByVersionAndSection) {
    auto v2 = xtraFile(12000, 2, 1);
    EXPECT_EQ(QJQmiPdsManager::checkXtraData(v2), 0);
    auto flipped = v2;
    // One bit changed in the middle of the file is enough for result 12. An unknown byte order
    // gives 5 instead, so it is found before a checksum is computed with it.
    flipped[5000] ^= 1;
    EXPECT_EQ(QJQmiPdsManager::checkXtraData(flipped), 12);
    auto order = v2;
    order[0] = 2;
    EXPECT_EQ(QJQmiPdsManager::checkXtraData(order), 5);

    std::vector<uint8_t> v3 = xtraFile(12000, 3, 2);
    // Two sections of 6000 bytes fill the 12000 exactly. The second begins where the first one's
    // length says, so a wrong length in one section also misplaces those after it.
    writeSection(v3, 0, 6000, 100);
    writeSection(v3, 6000, 6000, 200);
    EXPECT_EQ(QJQmiPdsManager::checkXtraData(v3), 0);
    auto signature = v3;
    signature[6000 + 200 + 5 + 10] ^= 0xFF; // inside the second signature: not checked
    EXPECT_EQ(QJQmiPdsManager::checkXtraData(signature), 0);
    auto tooLong = v3;
    writeSection(tooLong, 0, 6000, 100);
    // The second section claims 7000 bytes where 6000 are left. Its checksum is wrong by now as
    // well, but the result is 10 for the length, which has to be examined before that many bytes
    // are read.
    const uint32_t longer = 7000;
    std::memcpy(tooLong.data() + 6000 + 21, &longer, 4);
    EXPECT_EQ(QJQmiPdsManager::checkXtraData(tooLong), 10);
    // Sizes and offsets near the top of 32 bits do not wrap past the checks.
    auto huge = v3;
    // Added in 32 bits, 0xFFFFFFF0 + 69 would come out as 0x35 and look like an offset inside the
    // section. The expected 11 shows that the sum is not cut that way; the same value as a length
    // gives 10.
    const uint32_t nearTop = 0xFFFFFFF0u;
    std::memcpy(huge.data() + 25, &nearTop, 4);
    EXPECT_EQ(QJQmiPdsManager::checkXtraData(huge), 11);
    std::memcpy(huge.data() + 21, &nearTop, 4);
    EXPECT_EQ(QJQmiPdsManager::checkXtraData(huge), 10);
    // A length of zero has a result of its own, 9. The signature's offset is still the huge one
    // from above, so the length is judged before it.
    const uint32_t zero = 0;
    std::memcpy(huge.data() + 21, &zero, 4);
    EXPECT_EQ(QJQmiPdsManager::checkXtraData(huge), 9);

    std::mt19937 random(1061);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes(33 + random() % 400);
        // Three quarters of the bytes are 0, 1 or 2, which keeps many lengths and offsets small
        // enough to get past the first checks. The version byte is set apart, to 0 to 4, so known
        // and unknown versions both occur.
        for (auto& b : bytes)
            b = uint8_t(random() % 4 ? random() % 3 : random());
        bytes[6] = uint8_t(random() % 5);
        auto copy = bytes;
        QJQmiPdsManager::checkXtraData(bytes);
        // The check may need zeros in the checksum and signature fields while it works; the
        // caller's data has to come out unchanged, since the same bytes are injected afterwards.
        EXPECT_EQ(bytes, copy);
    }
}

TEST_F(QJQmiPdsManagerTests, XtraFilesAreInjectedInPartsOrRefusedWithTheirReason) {
    startToRunning();
    Subscriber subscriber(vendor);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationXtraInjected);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationXtraNotInjected);
    // The same file name is used again for each size, so a push reads what was written just before
    // it. The path is returned, ready to be handed to the manager.
    auto write = [&](const std::vector<uint8_t>& bytes) {
        return root.writeFile("xtra.bin", std::string(bytes.begin(), bytes.end()));
    };
    // No maximum yet: a push only keeps the path; an injection ends with 13.
    const std::string early = write(xtraFile(12000, 2, 3));
    run([&] { manager->pushDownloadedXtra(early, false); });
    EXPECT_TRUE(subscriber.resultsNow().empty());
    run([&] { manager->injectXtraDataFromFile(early); });
    EXPECT_EQ(subscriber.resultsNow(), std::vector<int>{13});
    // The engine announces more than the inject message can count: capped.
    run([&] { manager->setMaxXtraFileSize(0xFFFFFFFFull); });
    EXPECT_EQ(onSilo([&] { return manager->maxXtraFileSize(); }), 65535);
    run([&] { manager->setMaxXtraFileSize(20000); });
    struct Case {
        size_t size;
        int result;
        size_t parts;
    };
    // A file of 9999 bytes is too small (3) and one equal to the maximum is too large (2). Parts
    // hold 998 bytes: 10000 = 10 * 998 + 20 makes 11 parts, and 19999 = 20 * 998 + 39 makes 21.
    const Case cases[] = {{9999, 3, 0}, {10000, 0, 11}, {19999, 0, 21}, {20000, 2, 0}};
    for (const Case& c : cases) {
        pvsim::modem().clearJournal();
        run([&] { manager->pushDownloadedXtra(write(xtraFile(c.size, 2, uint32_t(c.size))), false); });
        EXPECT_EQ(subscriber.resultsNow(), std::vector<int>{c.result}) << c.size;
        auto parts = sent(0x0037);
        ASSERT_EQ(parts.size(), c.parts) << c.size;
        for (size_t k = 0; k < parts.size(); ++k) {
            auto tlv = parts[k]->getTlv(uint8_t(0x01));
            // The record begins with the part's number from 0, then the size of the whole file and
            // the length of this part as 16-bit values. Each part repeats the total, and the last
            // one carries the remainder.
            EXPECT_EQ(tlv->getValue()[0], uint8_t(k));
            uint16_t total = 0, length = 0;
            std::memcpy(&total, tlv->getValue() + 1, 2);
            std::memcpy(&length, tlv->getValue() + 3, 2);
            EXPECT_EQ(total, c.size);
            EXPECT_EQ(length, k + 1 < parts.size() ? 998u : c.size - 998 * k);
        }
    }
    // 70 000 bytes against the largest maximum: refused, never sent with a wrapped length.
    run([&] { manager->setMaxXtraFileSize(70000); });
    pvsim::modem().clearJournal();
    run([&] { manager->pushDownloadedXtra(write(xtraFile(70000, 2, 4)), false); });
    EXPECT_EQ(subscriber.resultsNow(), std::vector<int>{2});
    EXPECT_TRUE(sent(0x0037).empty());
    // Exactly the maximum is refused; one byte less passes.
    pvsim::modem().clearJournal();
    run([&] { manager->pushDownloadedXtra(write(xtraFile(65535, 2, 5)), false); });
    // 65534 bytes are 65 parts of 998 and one of 664, which gives the 66 requests. The refused
    // file before it added none to the journal.
    run([&] { manager->pushDownloadedXtra(write(xtraFile(65534, 2, 6)), false); });
    EXPECT_EQ(subscriber.resultsNow(), (std::vector<int>{2, 0}));
    EXPECT_EQ(sent(0x0037).size(), 66u);
    // A missing file raises nothing.
    run([&] { manager->pushDownloadedXtra(root.path("missing.bin"), false); });
    EXPECT_TRUE(subscriber.resultsNow().empty());
}

// A forced push with no maximum yet asks the engine for its request; the engine's XTRA request, in
// either of its forms as the modem sends it, sets the maximum and the pushed file goes out at once.
TEST_F(QJQmiPdsManagerTests, TheEnginesXtraRequestSetsTheMaximumAndInjectsTheForcedFile) {
    startToRunning();
    Subscriber subscriber(vendor);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationXtraInjected);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationXtraNotInjected);
    const auto bytes = xtraFile(12000, 2, 7);
    const std::string path = root.writeFile("xtra.bin", std::string(bytes.begin(), bytes.end()));
    // The two rounds differ in the form of the engine's request alone. Setting the maximum back to
    // 0 puts the second round into the state of the first, where a push cannot inject yet.
    for (const bool wide : {false, true}) {
        pvsim::modem().clearJournal();
        run([&] { manager->setMaxXtraFileSize(0); });
        // The forced push sends request 0x002D and keeps the file waiting; without the force flag
        // the same push sends nothing, as the test above shows. The 12000 bytes then go out as 13
        // parts, twelve of 998 and one of 24.
        run([&] { manager->pushDownloadedXtra(path, true); });
        EXPECT_EQ(sent(0x002D).size(), 1u) << wide;
        EXPECT_TRUE(sent(0x0037).empty()) << wide;
        pvsim::modem().indicate(kPds, 0x0001, pvsim::pds::xtraRequest(30000, wide));
        pvtest::drain();
        EXPECT_EQ(onSilo([&] { return manager->maxXtraFileSize(); }), 65534) << wide;
        EXPECT_EQ(sent(0x0037).size(), 13u) << wide;
        EXPECT_EQ(subscriber.resultsNow(), std::vector<int>{0}) << wide;
    }
}

// The service is switched on around the parts only when nobody asked for it; the notification carries
// the pushed path; a version-3 section's signature may reach into the next section (both checksums
// still cover every byte outside the signatures), but not past the data read.
TEST_F(QJQmiPdsManagerTests, XtraInjectionSwitchesTheServiceAroundItsPartsAndChecksSectionsAsRead) {
    startToRunning();
    Subscriber subscriber(vendor);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationXtraInjected);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationXtraNotInjected);
    run([&] { manager->setMaxXtraFileSize(20000); });
    auto write = [&](const char* name, const std::vector<uint8_t>& bytes) {
        return root.writeFile(name, std::string(bytes.begin(), bytes.end()));
    };
    const std::string v2 = write("v2.bin", xtraFile(12000, 2, 7));
    std::vector<uint8_t> reaching = xtraFile(12000, 3, 8);
    writeSection(reaching, 6000, 6000, 200);
    writeSection(reaching, 0, 6000, 6000 - 68); // its last signature byte is the next section's first
    std::vector<uint8_t> pastEnd = xtraFile(12000, 3, 9);
    writeSection(pastEnd, 0, 6000, 100);
    writeSection(pastEnd, 6000, 6000, 200);
    // The signature would end at 6000 + 5932 + 69 = 12001, one byte past the data. The offset is
    // patched without renewing the checksum, and the result is still 11 and not 12: the offset is
    // judged first.
    const uint32_t beyond = 6000 - 68;
    std::memcpy(pastEnd.data() + 6000 + 25, &beyond, 4);
    struct Case {
        const char* what;
        std::string path;
        bool serviceOn;
        int result;
        std::vector<uint16_t> ids;
    };
    std::vector<uint16_t> parts(13, 0x0037);
    // The expected order when the service is off: one request to switch it on, the 13 parts, one
    // to switch it off. With the service already requested by somebody else, the two outer
    // requests must be missing, or the injection would take it away from them.
    std::vector<uint16_t> wrapped = parts;
    wrapped.insert(wrapped.begin(), 0x0021);
    wrapped.push_back(0x0021);
    const Case cases[] = {
        {"service off: switched on, then off again", v2, false, 0, wrapped},
        {"service on: the parts alone", v2, true, 0, parts},
        {"a signature reaching into the next section", write("reach.bin", reaching), true, 0, parts},
        {"a signature past the data read", write("past.bin", pastEnd), true, 11, {}},
    };
    for (const Case& c : cases) {
        run([&] { manager->sendSetGpsServiceState(c.serviceOn); });
        pvsim::modem().clearJournal();
        run([&] { manager->pushDownloadedXtra(c.path, false); });
        EXPECT_EQ(subscriber.resultsNow(), std::vector<int>{c.result}) << c.what;
        // The controller recognises its file by the path in the notification, so the path is
        // reported for a refused file as well as for an injected one.
        EXPECT_EQ(subscriber.textsNow(), std::vector<std::string>{c.path}) << c.what;
        EXPECT_EQ(sentIds(), c.ids) << c.what;
        if (c.ids.size() > 2 && c.ids.front() == 0x0021) {
            // The numbers alone do not tell on from off, so the values are read: 1 before the
            // parts and 0 after them.
            auto service = sent(0x0021);
            EXPECT_EQ(service.front()->getTlv(uint8_t(0x01))->value(), std::vector<uint8_t>{1});
            EXPECT_EQ(service.back()->getTlv(uint8_t(0x01))->value(), std::vector<uint8_t>{0});
        }
    }
    // An empty path and an empty file raise nothing and send nothing.
    pvsim::modem().clearJournal();
    run([&] { manager->injectXtraDataFromFile(""); });
    run([&] { manager->pushDownloadedXtra(root.writeFile("empty.bin", ""), false); });
    EXPECT_TRUE(subscriber.resultsNow().empty());
    EXPECT_TRUE(sentIds().empty());
}

// On the hardware whose engine runs only in a session, nothing is injected until one is asked for.
TEST_F(QJQmiPdsManagerTests, XtraWaitsForATrackingSessionOnSessionOnlyHardware) {
    TearDown();
    setUpWithHardware(19);
    startToRunning();
    Subscriber subscriber(vendor);
    subscriber.subscribe(QJQmiClientManager_Type::kNotificationXtraInjected);
    run([&] { manager->setMaxXtraFileSize(20000); });
    const auto bytes = xtraFile(12000, 2, 10);
    const std::string path = root.writeFile("xtra.bin", std::string(bytes.begin(), bytes.end()));
    pvsim::modem().clearJournal();
    // Neither a result nor a request follows: the push is put off, not refused, and no reason is
    // reported to the controller.
    run([&] { manager->pushDownloadedXtra(path, false); });
    EXPECT_TRUE(subscriber.resultsNow().empty());
    EXPECT_TRUE(sent(0x0037).empty());
    run([&] { manager->startTrackingSession(255, 1, 400, 0); });
    // The session by itself is the condition; once it has been started, an injection of the same
    // path goes through with its 13 parts.
    run([&] { manager->injectXtraDataFromFile(path); });
    EXPECT_EQ(subscriber.resultsNow(), std::vector<int>{0});
    EXPECT_EQ(sent(0x0037).size(), 13u);
}

TEST_F(QJQmiPdsManagerTests, SuplStepsRunOnlyWhenEnabledAndReplaceInvalidValues) {
    startToRunning();
    pvsim::modem().clearJournal();
    // No setting enables any of the steps yet, so the function runs through without a request.
    // This is the base for the second part, where the settings alone make the difference.
    run([&] { manager->initializeSupl(); });
    EXPECT_TRUE(sentIds().empty());
    // Returns a 64-bit number so that -1 for "not sent" cannot be confused with a 32-bit value
    // from the message.
    auto u32Of = [&](uint16_t id) -> int64_t {
        auto out = sent(id);
        if (out.empty())
            return -1;
        uint32_t v = 0;
        std::memcpy(&v, out.back()->getTlv(uint8_t(0x01))->getValue(), 4);
        return v;
    };
    {
        // The settings mix good and bad values. A maximum version of 3 is replaced by 2 and sent,
        // while a UDP configuration of -1 is reported and not sent at all. The objects end with
        // the enclosing braces.
        ScopedSetting a("GpsEnableSuplMaxVersion", 1LL), b("GpsMaxSuplVersion", 3LL),
            c("GpsEnableSuplSecurity", 1LL), d("GpsEnableSuplUdpConfig", 1LL), e("GpsSuplUdpConfig", -1LL),
            f("GpsEnableSuplPositionModes", 1LL);
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        pvtest::LogCapture emergency({.category = "Emergency"}, kPVLogTypeDebug);
        run([&] { manager->initializeSupl(); });
        EXPECT_TRUE(log.contains("SUPL:invalid max supl version specified 3"));
        // The position modes are told in the emergency lines.
        EXPECT_TRUE(emergency.contains("SUPL: userPlaneModeMask,0x5,controlPlaneModeMask,0x0,commonModeMask,0x1,"
                                       "gsmUserPlaneNetworkMeasurementReport,0"));
        EXPECT_TRUE(emergency.contains("#emergency,setUserPlanePositionModes"));
        EXPECT_EQ(u32Of(0x006E), 2);
        EXPECT_EQ(u32Of(0x0070), 1);
        EXPECT_TRUE(sent(0x0083).empty());
        EXPECT_TRUE(log.contains("SUPL: invalid GpsSuplUdpConfig -1"));
        auto modes = sent(0x0074);
        ASSERT_EQ(modes.size(), 1u);
        // Thirteen bytes: the user-plane mask 5, the control-plane mask 0 and the common mask 1 as
        // four-byte words, then one byte for the measurement report. They are the same values the
        // emergency line above shows.
        EXPECT_EQ(modes[0]->getTlv(uint8_t(0x01))->value(),
                  (std::vector<uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));
    }
}

TEST_F(QJQmiPdsManagerTests, SuplCertificatesFollowTheirPathListAndSizeLimit) {
    startToRunning();
    // Given with an explicit length and made of a space and a line feed, the bytes that a reader
    // skipping whitespace would lose. The end of the test compares them with the last two bytes
    // sent.
    const std::string a = root.writeFile("a.pem", std::string("\x20\x0A", 2));
    const std::string b = root.writeFile("b.pem", "BB");
    const std::string empty = root.writeFile("empty.pem", "");
    const std::string big = root.writeFile("big.pem", std::string(65536, 'x'));
    const std::string large = root.writeFile("large.pem", std::string(60000, 'x'));
    // The TLV holds 65535 bytes, its 16-bit count among them.
    const std::string largest = root.writeFile("largest.pem", std::string(65533, 'x'));
    const std::string over = root.writeFile("over.pem", std::string(65534, 'x'));
    struct Case {
        std::string paths;
        std::vector<uint8_t> ids;
    };
    // A colon ends a path: "a:b:" gives both certificates, "a:b" gives the first, and a list
    // without any colon is taken as one path. The number sent is the position in the list, from 0.
    // An empty file sends nothing.
    const Case cases[] = {{a + ":" + b + ":", {0, 1}},
                          {a + ":" + b, {0}},
                          {a, {0}},
                          {empty, {}},
                          {big, {}},
                          {large, {0}},
                          {largest, {0}},
                          {over, {}},
                          {"", {}}};
    for (const Case& c : cases) {
        ScopedSetting enable("GpsEnableSuplCerts", 1LL);
        std::unique_ptr<ScopedSetting> paths;
        // An empty string stands for a setting that is not made, so the last row tests the enabled
        // step without a list of paths.
        if (!c.paths.empty())
            paths = std::make_unique<ScopedSetting>("GpsSuplCertificatePaths", c.paths);
        pvsim::modem().clearJournal();
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        run([&] { manager->initializeSupl(); });
        std::vector<uint8_t> ids;
        for (auto& cert : sent(0x0067))
            ids.push_back(cert->getTlv(uint8_t(0x01))->getValue()[0]);
        EXPECT_EQ(ids, c.ids) << c.paths;
        // A file of 65534 bytes needs 65536 with its count and no longer fits, one of 65533 fills
        // the record exactly. The files that are too large are reported as failed file operations.
        if (c.paths == big || c.paths == over) {
            EXPECT_TRUE(log.contains("SUPL: file operation failed"));
        }
    }
    // Whitespace bytes are kept.
    pvsim::modem().clearJournal();
    run([&] { manager->injectSuplCertFromFile(0, a); });
    auto cert = sent(0x0067);
    ASSERT_EQ(cert.size(), 1u);
    auto value = cert[0]->getTlv(uint8_t(0x02))->value();
    ASSERT_GE(value.size(), 2u);
    EXPECT_EQ(value[value.size() - 2], 0x20);
    EXPECT_EQ(value.back(), 0x0A);
}

TEST_F(QJQmiPdsManagerTests, TheServiceInterfaceForwardsToTheManager) {
    startToRunning();
    pvsim::modem().clearJournal();
    pds->setLowPowerMode(false);
    pds->sendSetForceReceiverOff(true);
    pds->sendCancelOngoingSession();
    pds->sendGetSuplHslpAddress();
    pds->sendSetSuplUdpConfig(1);
    pvtest::drain();
    // The requests must appear in the order of the calls, one for each. Calls through the proxy
    // are asynchronous, so this also shows that they are not reordered on their way to the
    // manager.
    EXPECT_EQ(sentIds(), (std::vector<uint16_t>{0x0040, 0x0049, 0x0084, 0x0079, 0x0083}));
    EXPECT_TRUE(pds->syncgetIsClientRunning());

    // The selectors that carry records, each to its request.
    pds->startTrackingSessionWithTimeout(255, 1, 400, 0);
    pvtest::drain();
    pvsim::modem().clearJournal();
    // The records are filled with just enough to be sent. Which fields reach which bytes is tested
    // elsewhere; here the message number proves that a selector ends at its own request.
    QJQmiPdsManager_Type::MotionDataInfo motion;
    motion.state = 1;
    pds->sendInjectMotionData(motion);
    QJQmiPdsManager_Type::DirectionOfTravelInfo course;
    course.utcMs = 1000;
    course.course = 90;
    pds->sendInjectDirectionOfTravel(course);
    QJQmiPdsManager_Type::VehicleSensorData vehicle;
    vehicle.gyroAxes = 1;
    vehicle.gyro = {{1.0, 0.5f, 0, 0}};
    pds->sendInjectVehicleData(vehicle);
    pds->sendSetPLOSAssistance(QJQmiPdsManager_Type::PlosAssistance{{{5, 0.5f}}}, 77);
    pds->sendSetSuplApnProfiles(QJQmiClientManager_Type::SuplApnProfiles{1, 2, "apn"});
    pds->sendWlanBlankingData(true, false, 6, false, true);
    pvtest::drain();
    EXPECT_EQ(sentIds(), (std::vector<uint16_t>{0x0061, 0x0066, 0x007B, 0x0081, 0x0078, 0x5559}));
}

// The selectors a controller reaches the manager with that the first test does not: the DPO configuration,
// the service state's whole 64-bit mask, and blocks run with the manager on its silo.
TEST_F(QJQmiPdsManagerTests, TheServiceInterfaceCarriesTheDpoConfigurationTheWholeMaskAndBlocks) {
    startToRunning();
    struct Case {
        bool enable;
        std::vector<uint8_t> value;
    };
    for (const Case& c : {Case{true, {1}}, Case{false, {0}}}) {
        pvsim::modem().clearJournal();
        pds->sendSetDpoConfig(c.enable);
        pvtest::drain();
        auto out = sent(0x0040);
        ASSERT_EQ(out.size(), 1u) << c.enable;
        EXPECT_EQ(out[0]->getTlv(uint8_t(0x10))->value(), c.value);
    }

    pvsim::modem().clearJournal();
    // Has bits set at both ends and in the upper half, so a mask that was narrowed to 32 bits
    // anywhere between the proxy and the modem would arrive as 2.
    const uint64_t mask = 0x8000000100000002ull;
    pds->sendSetGpsServiceStateWithMask(true, mask);
    pvtest::drain();
    auto state = sent(0x0021);
    ASSERT_EQ(state.size(), 1u);
    auto word = state[0]->getTlv(uint8_t(0x10));
    ASSERT_NE(word, nullptr);
    uint64_t carried = 0;
    ASSERT_EQ(word->getValueLength(), 8u);
    std::memcpy(&carried, word->getValue(), 8);
    EXPECT_EQ(carried, mask);

    std::atomic<int> ran{0};
    std::atomic<bool> theManager{false};
    // Checks where it runs and for whom: inside the manager's silo and with the same manager the
    // fixture holds. The counter and the flag are atomic because the block runs away from the
    // test's thread.
    auto block = [&](QJQmiPdsManager& m) {
        silo()->assertInside();
        theManager = &m == manager;
        ++ran;
    };
    pds->doAsyncOnQmiPdsManager(block);
    pvtest::drain();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(theManager.load());
    // The synchronous form returns false although the block has run, as the counter shows. The
    // return value is therefore no sign of whether the block was executed.
    EXPECT_FALSE(pds->syncgetDoSyncOnQmiPdsManager(block));
    EXPECT_EQ(ran.load(), 2);
    // The reply goes back to the caller's silo once the block has run.
    struct Caller : QJIntersiloProxyDelegateProtocol {
        bool valid() const override { return true; }
        void setValid(bool) override {}
    };
    auto caller = std::make_shared<Caller>();
    auto callerProxy = vendor->proxyForService<QJQmiPdsManagerProtocol>("QJQmiPdsManager");
    QJSiloRef callerSilo = QJDispatchSilo::create("PdsCaller");
    // A reply needs a silo to go to, and it is named by registering a delegate. A second proxy is
    // used for this, so the fixture's own stays without one.
    callerProxy->registerDelegate(caller, callerSilo);
    std::atomic<int> ranBeforeReply{-1};
    // The reply stores the counter as it finds it. The value 3 means that the third run of the
    // block was over before the reply came; the initial -1 tells "no reply yet" from any count.
    callerProxy->doAsyncOnQmiPdsManagerWithReply(block, [&] { ranBeforeReply = ran.load(); });
    pvtest::drain();
    ASSERT_TRUE(pvtest::waitUntil([&] { return ranBeforeReply.load() != -1; }));
    EXPECT_EQ(ranBeforeReply.load(), 3);
}

TEST_F(QJQmiPdsManagerTests, NetworkSuplAnswersEchoWhatTheRequestCarried) {
    using namespace QJQmiClientManager_Type;
    startToRunning();
    SuplNiResponse answer;
    answer.response = 1;
    SuplInitInfo& init = answer.info.suplInitInfo;
    // The structure is filled with more than its counts announce: a URL of three with five
    // characters, an identifier of two with three bytes. The size of the prompt at the end shows
    // whether the surplus was left out.
    init.uiValid_mask = 0x340;
    init.ucSupl_slp_server_url_len = 3;
    std::memcpy(init.supl_slp_server_url, "slpXX", 5); // bytes past the count are not sent
    init.ucSupl_requestor_id_len = 2;
    std::memcpy(init.supl_requestor_id, "\x01\x02\x03", 3);
    init.ucSupl_qop_delay = 9;
    answer.info.triggerType = kSupleTriggerSingleShot;
    answer.info.emergencyNotification.eslpUrlLength = 200;
    std::memset(answer.info.emergencyNotification.eslpUrl, 'u', 250);
    struct Case {
        uint32_t mask;
        std::vector<uint8_t> types;
    };
    // The mask decides which records go with the answer. For 0x0B three are added, and in the
    // order 0x13, 0x14, 0x11, which is not the numerical one. For 0x04 nothing is added to the
    // response itself.
    for (const Case& c : {Case{0, {0x01}}, Case{0x0B, {0x01, 0x13, 0x14, 0x11}}, Case{0x04, {0x01}}}) {
        pvsim::modem().clearJournal();
        answer.info.receiveTlvs.bitMask = c.mask;
        run([&] { manager->sendSuplNiResponse(answer); });
        auto out = sent(0x003C);
        ASSERT_EQ(out.size(), 1u) << c.mask;
        std::vector<uint8_t> types;
        for (const TlvRef& tlv : out[0]->tlvs())
            types.push_back(tlv->getType());
        EXPECT_EQ(types, c.types) << c.mask;
        EXPECT_EQ(out[0]->getTlv(uint8_t(0x01))->value(), std::vector<uint8_t>{1});
        if (c.mask != 0x0B)
            continue;
        auto url = out[0]->getTlv(uint8_t(0x14));
        // One byte for the count and the 200 characters it announces; the 50 further characters in
        // the structure are not sent. The single-shot trigger goes out as -1, read back here as a
        // signed word.
        ASSERT_EQ(url->getValueLength(), 201u);
        EXPECT_EQ(url->getValue()[0], 200);
        EXPECT_EQ(url->getValue()[200], 'u');
        uint32_t trigger = 0;
        std::memcpy(&trigger, out[0]->getTlv(uint8_t(0x13))->getValue(), 4);
        EXPECT_EQ(int32_t(trigger), -1);
        // The prompt: 32 bytes of fields and counts, the 8-byte hash, the 16-byte address, the trimmed
        // strings.
        auto prompt = out[0]->getTlv(uint8_t(0x11));
        EXPECT_EQ(prompt->getValueLength(), 32u + 8 + 16 + 3 + 2);
        // The last byte is the delay of 9. It stands at the very end of the prompt, after the
        // trimmed strings, so a string sent at its full size would move it.
        EXPECT_EQ(prompt->getValue()[prompt->getValueLength() - 1], 9);
    }
    // Accepting two emergency requests without a lock in between warns on the second; a lock clears it.
    answer.info.receiveTlvs.bitMask = kSuplEmergencyNotificationValid;
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // An emergency request was already accepted within the loop above, so this one send is the
    // second and finds the flag set. The capture starts here, and the warning can come from no
    // earlier answer.
    run([&] { manager->sendSuplNiResponse(answer); });
    EXPECT_TRUE(onSilo([&] { return manager->emergencySuplShouldBeActive(); }));
    EXPECT_TRUE(log.contains("#Warning SUPL: fEmergencySuplShouldBeActive already active"));
    run([&] { manager->sendSetGpsServiceState(false); });
    EXPECT_FALSE(onSilo([&] { return manager->emergencySuplShouldBeActive(); }));
    // Through the service interface.
    pvsim::modem().clearJournal();
    answer.info.receiveTlvs.bitMask = 0;
    answer.response = 0;
    pds->sendSuplNiResponse(answer);
    pvtest::drain();
    ASSERT_EQ(sent(0x003C).size(), 1u);
    EXPECT_EQ(sent(0x003C)[0]->getTlv(uint8_t(0x01))->value(), std::vector<uint8_t>{0});
}

TEST_F(QJQmiPdsManagerTests, TheBlacklistGoesOutInTypeOrderWithTheServiceSwitchedOnAroundIt) {
    startToRunning();
    qmi::pds::BlackListSv list;
    // One constellation is named with two satellites to exclude and an explicitly empty list to
    // clear. The others are not mentioned at all and are still sent, with their records in full.
    list.blacklist[qmi::pds::kQzss] = {193, 195};
    list.clear[qmi::pds::kQzss] = {};
    pvsim::modem().clearJournal();
    pds->sendSetBlackList(list);
    pvtest::drain();
    EXPECT_EQ(sentIds(), (std::vector<uint16_t>{0x0021, 0x008B, 0x0021}));
    auto out = sent(0x008B);
    ASSERT_EQ(out.size(), 1u);
    std::vector<uint8_t> types;
    for (const TlvRef& tlv : out[0]->tlvs())
        types.push_back(tlv->getType());
    EXPECT_EQ(types, (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19}));
    // A list is a count byte followed by 16-bit numbers, lowest byte first: two entries, 193 and
    // 195. For constellations the caller did not name, the second list holds 32 or 37 numbers,
    // hence the lengths 1 + 2 * 32 and 1 + 2 * 37.
    EXPECT_EQ(out[0]->getTlv(uint8_t(0x16))->value(), (std::vector<uint8_t>{2, 193, 0, 195, 0}));
    EXPECT_EQ(out[0]->getTlv(uint8_t(0x17))->value(), std::vector<uint8_t>{0});
    EXPECT_EQ(out[0]->getTlv(uint8_t(0x11))->getValueLength(), 1u + 2 * 32);
    EXPECT_EQ(out[0]->getTlv(uint8_t(0x15))->getValueLength(), 1u + 2 * 37); // BeiDou before QZSS
    // With the service already requested it is not touched.
    run([&] { manager->sendSetGpsServiceState(true); });
    pvsim::modem().clearJournal();
    run([&] { manager->sendSetBlackList(list); });
    EXPECT_EQ(sentIds(), std::vector<uint16_t>{0x008B});
}

TEST_F(QJQmiPdsManagerTests, CarrierSettingsAreKeptAndSentAsEmergencyModes) {
    using Modes = QJZephyrNilr::PositionModes;
    QJEmergencyController::LocationSettings settings;
    struct Case {
        bool usable;
        uint32_t user;
        uint32_t control;
        uint32_t userMask;      // elsewhere than on a watch
        uint32_t controlMask;   //
        uint32_t watchUserMask; // on a watch
    };
    const bool watch = QJPlatformInfo::isWatch();
    // With an unusable SUPL the user-plane mask is 0 whatever the other field says. The
    // control-plane mask starts at 0x15 and grows with the low three bits: 2 gives 0x1D, 7 gives
    // 0x3F. The value 8 lies outside them and changes nothing.
    for (const Case& c :
         {Case{false, 1, 0, 0, 0x15, 0}, Case{true, 0, 0, 5, 0x15, 5}, Case{true, 1, 7, 15, 0x3F, 5},
          Case{true, 0, 2, 5, 0x1D, 5}, Case{true, 0, 8, 5, 0x15, 5}}) {
        settings.suplSupported = c.usable;
        settings.emergency.userPlane.enableMSAssisted = c.user;
        settings.emergency.controlPlane.enableMSAssisted = c.control;
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        const Modes modes(settings);
        EXPECT_EQ(modes.userPlaneModeMask, watch ? c.watchUserMask : c.userMask)
            << c.user << " " << c.control;
        EXPECT_EQ(modes.controlPlaneModeMask, watch ? 0x15u : c.controlMask) << c.control;
        EXPECT_EQ(modes.commonModeMask, 1u);
        EXPECT_EQ(modes.gsmUserPlaneNetworkMeasurementReport, 0u);
        if (watch) {
            // On a watch each refused wish is logged once: the user-plane one when SUPL is usable
            // and it was asked for, the control-plane one for any value other than 0. A row can
            // therefore expect two lines.
            EXPECT_EQ(count(log, "cannot enable MSA on watch"),
                      size_t(c.usable && c.user) + size_t(c.control != 0));
        }
    }
    startToRunning();
    settings = {};
    settings.suplSupported = true;
    settings.supl.udpPortConfig = 2;
    settings.allowOTDOADuringEmergencyMode = 1;
    pvsim::modem().clearJournal();
    // Applied after the start, the settings are sent at once. The journal was emptied just before,
    // so the single 0x0074 and 0x0083 are due to this call and not to the initialisation.
    pds->applyCarrierBundleLocationSettings(settings);
    pvtest::drain();
    auto modes = sent(0x0074);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0]->getTlv(uint8_t(0x01))->getValue()[0], 5);
    auto udp = sent(0x0083);
    ASSERT_EQ(udp.size(), 1u);
    EXPECT_EQ(udp[0]->getTlv(uint8_t(0x01))->getValue()[0], 2);
    // Hardware 41 is of family 5: no OTDOA configuration.
    EXPECT_TRUE(sent(0x0093).empty());
}

TEST_F(QJQmiPdsManagerTests, TheRfConfigurationGoesOutOnFamilyFiveWhenEnabled) {
    // Enabled before the service is created, so the configuration is part of the initialisation
    // burst. Without the setting, the same hardware sends its burst without request 0x0065, as the
    // start test shows.
    ScopedSetting enable("GpsEnableGnssRfConfig", true);
    startToRunning();
    auto rf = sent(0x0065);
    ASSERT_EQ(rf.size(), 1u);
    const QJPlatformInfo::GnssRfConfig config = QJPlatformInfo::getGnssRfConfig();
    int16_t gain = 0, glo[3] = {};
    std::memcpy(&gain, rf[0]->getTlv(uint8_t(0x01))->getValue(), 2);
    ASSERT_EQ(rf[0]->getTlv(uint8_t(0x11))->getValueLength(), 6u);
    std::memcpy(glo, rf[0]->getTlv(uint8_t(0x11))->getValue(), 6);
    EXPECT_EQ(gain, config.peakAntennaGain);
    // The record 0x11 holds three 16-bit losses in six bytes. The values are compared with those
    // the platform reports for this hardware, so the test follows the table and does not repeat
    // its numbers.
    EXPECT_EQ(glo[1], config.gloLoss_minus7);
    EXPECT_EQ(glo[2], config.gloLoss_plus6);
    // The configuration also sends the carrier settings after the cell database control.
    auto ids = sentIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0x0074), ids.end());
}

TEST_F(QJQmiPdsManagerTests, TheLppAnswerIsLoggedWithItsMaskOrWarnedWithItsError) {
    startToRunning();
    struct Case {
        qmi::Error error;
        std::vector<uint8_t> mask; // TLV 0x10 of the answer, none when empty
        const char* line;
    };
    const Case cases[] = {
        {0, {0x05, 0, 0, 0}, "AGPS: lpp config,0x00000005"},
        {0, {}, "AGPS: lpp config,0x00000000"},
        {26, {0x05, 0, 0, 0}, "#Warning Warning received error,26,(0x1A),"},
    };
    for (const Case& c : cases) {
        // Registered anew in each round, which replaces the answer of the round before. An answer
        // without the mask counts as a mask of 0, and with an error the mask is not logged even
        // though it is there.
        pvsim::modem().setResponder(kPds, 0x007D, [&](const QMIServiceMsg&) {
            pvsim::Modem::Answer answer;
            answer.error = c.error;
            if (!c.mask.empty())
                answer.tlvs.push_back(Tlv::create(0x10, c.mask.data(), c.mask.size()));
            return answer;
        });
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        run([&] { manager->sendGetLppConfig(); });
        advance(0.25);
        EXPECT_TRUE(log.contains(c.line)) << c.line;
        // The second half of the warning names the request, 125 being 0x007D, with its namespace.
        // Both checks compare with the error, so a good answer must not warn and a bad one must
        // not log a configuration.
        EXPECT_EQ(log.contains("for message,125,(0x007D),qmi::pds::QMI_PDS_GET_LPP_CONFIG"), c.error != 0)
            << c.line;
        EXPECT_EQ(log.contains("AGPS: lpp config,"), c.error == 0) << c.line;
    }
}

} // namespace

// A tracking session asks for the SPI streaming report only on the three oldest hardware families.
TEST_F(QJQmiPdsManagerTests, TrackingSessionAsksForSpiStreamingOnTheOldestFamiliesOnly) {
    const struct {
        int hardware;
        bool asked;
    } cases[] = {{14, true}, {15, true}, {16, true}, {19, true}, {20, false}, {41, false}, {54, false}};
    // The hardware number is fixed when the environment is set up, so each row builds its own. The
    // numbers 19 and 20 stand on either side of the border between asking and not asking.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardware);
        TearDown();
        setUpWithHardware(c.hardware);
        startToRunning();
        pvsim::modem().clearJournal();
        run([&] { manager->startTrackingSession(255, 1, 400, 0); });
        EXPECT_EQ(sent(0x0046).size(), c.asked ? 1u : 0u);
    }
}

// A service-state answer without its tracking byte still counts (the stored state stays as it was); a
// tracking state the engine does not define is stored as 0.
TEST_F(QJQmiPdsManagerTests, AServiceStateWithoutTrackingStateRunsAndAnUnknownStateStoresZero) {
    // Set before the start, so the very first answer lacks its tracking byte and still has to
    // carry the client to Running. The log line is the sign that the gap was noticed.
    setStateAnswer({1});
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    startToRunning();
    EXPECT_EQ(state(), QJQmiPdsManager::Running);
    EXPECT_TRUE(log.contains("no tracking state"));
    setStateAnswer({1, 2});
    run([&] { manager->sendGetGpsServiceState(); });
    // The stored value is an 8-bit number; it is widened to int so that a failure prints it as a
    // number and not as a character.
    EXPECT_EQ(onSilo([&] { return int(manager->queriedTrackingState()); }), 2);
    setStateAnswer({1, 3});
    run([&] { manager->sendGetGpsServiceState(); });
    EXPECT_EQ(onSilo([&] { return int(manager->queriedTrackingState()); }), 0);
    // Stores 1 before the byte is left out again. After the unknown state the stored value was 0,
    // and with that one could not tell "kept" from "set to zero".
    setStateAnswer({1, 1});
    run([&] { manager->sendGetGpsServiceState(); });
    setStateAnswer({1});
    run([&] { manager->sendGetGpsServiceState(); });
    EXPECT_EQ(onSilo([&] { return int(manager->queriedTrackingState()); }), 1);
}
