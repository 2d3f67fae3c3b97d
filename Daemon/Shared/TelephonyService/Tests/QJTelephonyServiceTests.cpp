// The telephony service through the vendor on the simulated telephony server and framework: clients hear
// the service's own notifications and the server's by name, cells arrive as the telephony client's cell
// info (out-of-range identities refused), registration and operator changes reach the queries, cell
// tracking keeps its list, wake on cell change follows the connection, the modem reset is recorded.
#include "Daemon/Shared/TelephonyService/QJTelephonyService.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_telephony_service_tests {

using namespace QJTelephonyService_Type;

namespace {

// What one client heard, in order of arrival, each name with the dictionary that came with it. Its
// address is handed to Client::create as the callback context, so it must outlive that client.
struct Heard {
    std::vector<std::pair<std::string, PVDictionaryRef>> items;
    // Counts over everything recorded so far, since nothing here clears the items. A test that
    // wants only later arrivals takes a count first and compares against it.
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (auto& item : items)
            n += item.first == name;
        return n;
    }
    // Walks from the back, so the newest one of that name wins. Null means either that the name
    // was never heard or that it came without a dictionary; count tells the two apart.
    PVDictionaryRef last(const std::string& name) const {
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (it->first == name)
                return it->second;
        return nullptr;
    }
};

// The cast takes the context for a Heard without a check, so a client created with this callback
// must be given the address of one.
void onTelephony(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n.name(), data.fInfo});
}

// Builds one cell entry as the server would report it, with the MNC fixed at 410. Nothing is
// range-checked here, so a test can pass an identity such as 0x7FFFFFFF and leave the refusal to
// the readers. Despite the name, rat can make it an entry of another technology, such as GSM.
PVDictionaryRef umtsCell(const char* type, int32_t mcc, int32_t lac, int32_t ci,
                         const char* rat = kYVCellMonitorRadioAccessTechnologyUMTS) {
    auto cell = PVMutableDictionary::create();
    cell->setValue(kYVCellMonitorCellRadioAccessTechnology, PVString::create(rat));
    cell->setValue(kYVCellMonitorCellType, PVString::create(type));
    cell->setValue(kYVCellMonitorMCC, PVNumber::createSInt32(mcc));
    cell->setValue(kYVCellMonitorMNC, PVNumber::createSInt32(410));
    cell->setValue(kYVCellMonitorLAC, PVNumber::createSInt32(lac));
    cell->setValue(kYVCellMonitorCellId, PVNumber::createSInt32(ci));
    return cell;
}

// Runs the service, made through the vendor, over a simulated telephony server, with one client
// and a record of what it heard. Calls and posts take effect as the queues run, so the tests drain
// before they look at what was heard, logged or journaled.
class QJTelephonyServiceTests : public ::testing::Test {
protected:
    // The simulation and the platform answers are set before the vendor exists, because a service
    // made later depends on both. A test that needs the service to start on another device or with
    // an unreachable server changes them before it creates its client.
    void SetUp() override {
        pvsim::Telephony::reset();
        QJPlatformInfo::resetCachesForTesting(52); // a watch with a cellular radio
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        universe =
            std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("TelephonyClientSilo"), vendor);
    }
    // The client goes first and the queues are drained, so its departure is handled while the
    // service still lives. Only then are the services retired, and the second drain lets their own
    // ending run. The platform cache is put back last, when no service is left to ask it.
    void TearDown() override {
        client.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Looks the service up by its registered name. The syncget calls hand back their answer on
    // return, while calls such as enableCellTracking need a drain before their effect can be seen.
    std::shared_ptr<QJTelephonyServiceProtocol> proxy() {
        return vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
    }
    // The end of a test that wrote a device profile: the service made with it goes, and so does the profile.
    void endOnProfile(pvtest::TemporaryRoot& root) {
        // The service is retired while the profile still stands; then the file is removed and
        // PVDevice reads again, so the next test finds no leftover answers. This has to run before
        // the test's TemporaryRoot is destroyed, since the path comes from it. TearDown afterwards
        // repeats the first steps with an empty client.
        client.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        std::remove(root.path("etc/vantaged/device.plist").c_str());
        PVDevice::reload();
    }
    // Virtual time: the connection retry that some tests wait for comes when they advance this
    // clock, not after a real second.
    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJIntersiloUniverse> universe;
    // Declared before client, so it is destroyed after it; the client holds this address as its
    // callback context.
    Heard heard;
    std::unique_ptr<Client> client;
};

// The same text gives the same number whether it comes as a literal or as a std::string, and
// another text gives another number.
TEST_F(QJTelephonyServiceTests, NotificationNamesKeepOneNumberEach) {
    Notification a("kSomeTelephonyName");
    Notification b(std::string("kSomeTelephonyName"));
    Notification c("kAnotherTelephonyName");
    EXPECT_EQ(a, b);
    EXPECT_NE(static_cast<int>(a), static_cast<int>(c));
    EXPECT_EQ(a.name(), "kSomeTelephonyName");
    // The way back: a Notification made from the bare number finds its text again, so the number
    // can stand for the name wherever only an integer is passed on.
    EXPECT_EQ(Notification(static_cast<int32_t>(static_cast<int>(c))).name(), "kAnotherTelephonyName");
}

TEST_F(QJTelephonyServiceTests, CellInfoReachesClientsAndRefusesOutOfRangeCells) {
    client = Client::create(&onTelephony, &heard, universe);
    client->registerForNotification(kCellInfoNotification);
    pvtest::drain();
    // The first registration answers at once with the slot's (still empty) cells.
    ASSERT_GE(heard.count(kCellInfoNotification), 1u);

    pvtest::LogCapture log;
    pvsim::Telephony::setCells(
        1, PVArray::create({umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 17811),
                            umtsCell(kYVCellMonitorCellTypeNeighbor, 310, 7021, 17812),
                            umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 0x7FFFFFFF)}));
    pvtest::drain();
    // The outputs start at values that the reader has to change: slot goes from 0 to 1 and empty
    // from true to false, so a reader that succeeded without writing them would be caught.
    uint32_t slot = 0;
    QJCellVector cells;
    bool empty = true;
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromCellInfoDictionary(heard.last(kCellInfoNotification), slot,
                                                                cells, empty));
    EXPECT_EQ(slot, 1u);
    EXPECT_FALSE(empty);
    // The refused cell keeps its place as an entry that is not valid: three go in and three come
    // out. Code that uses the vector has to ask isValid of each cell and cannot go by the size.
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_TRUE(cells[0].isValid());
    EXPECT_EQ(cells[0].gsmCell().CI, 17811);
    EXPECT_EQ(cells[1].getCellType(), kCellMonitorTypeNeighbor);
    EXPECT_FALSE(cells[2].isValid()); // a 31-bit cell identity is refused
    EXPECT_TRUE(log.contains("refusing out-of-range"));
    EXPECT_FALSE(log.contains("2147483647")); // identities stay private
}

TEST_F(QJTelephonyServiceTests, CellInfoDictionaryReaderRefusesBadInput) {
    uint32_t slot = 0;
    QJCellVector cells;
    bool empty = false;
    EXPECT_FALSE(QJTelvoxUtils::copyValuesFromCellInfoDictionary(nullptr, slot, cells, empty));
    auto noSlot = PVMutableDictionary::create();
    noSlot->setValue(kCellInfoValidKey, PVBoolean::create(true));
    EXPECT_FALSE(QJTelvoxUtils::copyValuesFromCellInfoDictionary(noSlot, slot, cells, empty));
    auto badSlot = PVMutableDictionary::create();
    badSlot->setValue(kSlotIdKey, PVNumber::createSInt32(7));
    badSlot->setValue(kCellInfoValidKey, PVBoolean::create(true));
    EXPECT_FALSE(QJTelvoxUtils::copyValuesFromCellInfoDictionary(badSlot, slot, cells, empty));
    // A slot in range is not enough: with no array entry the dictionary is refused, even though
    // its own flag says that the cells are not valid.
    auto noArray = PVMutableDictionary::create();
    noArray->setValue(kSlotIdKey, PVNumber::createSInt32(1));
    noArray->setValue(kCellInfoValidKey, PVBoolean::create(false));
    EXPECT_FALSE(QJTelvoxUtils::copyValuesFromCellInfoDictionary(noArray, slot, cells, empty));
    // No cells at all is a readable answer, not a failure. A null array for slot 2 gives a
    // dictionary that the reader accepts, with empty set and no cells in the vector, which tells
    // an empty slot from an unreadable report.
    auto none = QJTelvoxUtils::createCellInfoDictionary(2, nullptr);
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromCellInfoDictionary(none, slot, cells, empty));
    EXPECT_EQ(slot, 2u);
    EXPECT_TRUE(empty);
    EXPECT_TRUE(cells.empty());
}

// Random cell-info dictionaries (slots, flags and cell entries of any type) are read or refused, never
// more: every cell that comes back went through the cell records' readers.
TEST_F(QJTelephonyServiceTests, RandomCellInfoDictionariesAreReadOrRefused) {
    // The fixed seed gives the same 2000 dictionaries on every run, so a failing round can be
    // repeated.
    std::mt19937 random(35);
    auto anyValue = [&](int depth) -> PVTypeRef {
        switch (random() % 5) {
        case 0:
            // random() gives 0 to 4294967295, so the difference runs from -2147483647 to
            // 2147483648: negative numbers, ordinary ones and, at the very top, one value just
            // past the signed 32-bit range.
            return PVNumber::createSInt64(static_cast<int64_t>(random()) - 0x7FFFFFFF);
        case 1:
            return PVNumber::createDouble(static_cast<double>(random()) / 1000.0);
        case 2:
            return PVBoolean::create(random() % 2);
        case 3:
            return PVString::create(random() % 2 ? kYVCellMonitorRadioAccessTechnologyGSM : "x");
        default:
            // An array is offered only where depth is above 0, and it is empty, so the lambda
            // never has to nest. At depth 0 an empty text takes its place.
            return depth > 0 ? PVTypeRef(PVArray::create({})) : PVTypeRef(PVString::create(""));
        }
    };
    const char* const cellKeys[] = {kYVCellMonitorCellRadioAccessTechnology,
                                    kYVCellMonitorCellType,
                                    kYVCellMonitorMCC,
                                    kYVCellMonitorMNC,
                                    kYVCellMonitorLAC,
                                    kYVCellMonitorCellId,
                                    kYVCellMonitorDerivedMCC,
                                    kYVCellMonitorSectorLat};
    for (int round = 0; round < 2000; ++round) {
        auto dictionary = PVMutableDictionary::create();
        // Any remainder but 0 sets the key, so about one dictionary in four has no slot entry. The
        // flag and the cell array are left out equally often.
        if (random() % 4)
            dictionary->setValue(kSlotIdKey, anyValue(0));
        if (random() % 4)
            dictionary->setValue(kCellInfoValidKey, anyValue(0));
        auto cells = PVMutableArray::create();
        for (unsigned i = random() % 5; i > 0; --i) {
            auto cell = PVMutableDictionary::create();
            for (const char* key : cellKeys)
                if (random() % 2)
                    cell->setValue(key, anyValue(1));
            // About one entry in six is not a cell dictionary but a loose number, flag or text,
            // which the reader of the array has to cope with.
            cells->append(random() % 6 ? PVTypeRef(cell) : anyValue(0));
        }
        // The array itself is sometimes replaced by a value of another type. anyValue(0) never
        // returns an array, so if the reader finds one it is cells, and the count of cells bounds
        // the output below.
        if (random() % 4)
            dictionary->setValue(kCellRefreshNotification, random() % 5 ? PVTypeRef(cells) : anyValue(0));
        uint32_t slot = 0;
        QJCellVector out;
        bool empty = false;
        // Refusal is a correct outcome for these inputs, so only the dictionaries that were
        // accepted are checked further.
        if (QJTelvoxUtils::copyValuesFromCellInfoDictionary(dictionary, slot, out, empty)) {
            EXPECT_LE(slot, 2u);
            EXPECT_LE(out.size(), cells->count());
            for (const QJCell& cell : out) {
                if (cell.isValid() && cell.isGsm()) {
                    // 0xFFFFFFF is 268435455, the largest 28-bit number. A valid cell above it
                    // would mean that an identity reached the caller without the range check.
                    EXPECT_LE(cell.gsmCell().CI, 0xFFFFFFF);
                }
            }
        }
    }
}

TEST_F(QJTelephonyServiceTests, RegistrationAndOperatorChanges) {
    client = Client::create(&onTelephony, &heard, universe);
    client->registerForNotification(kInHomeCountryLegacyNotification);
    client->registerForNotification(kYVRegistrationNewServingNetworkNotification);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    EXPECT_GE(heard.count(kQJTelephonyServiceConnectedNotification), 0u);
    // The simulation starts registered at home on UTRAN, so these queries have answers before the
    // test changes anything.
    EXPECT_TRUE(p->syncgetIsRegisteredOnCell());
    EXPECT_EQ(p->syncgetRegistrationStatus(), kRegistrationStateRegisteredHome);
    EXPECT_EQ(p->syncgetRadioAccessTechnology(), kRatUTRAN);
    EXPECT_EQ(p->syncgetCopyServingOperator().value, "Veltrix Mobile");

    // registration() hands back the current state, so a test alters only the fields it cares about
    // and sets the whole again. Status, country and technology change here in one step.
    auto registration = pvsim::Telephony::registration();
    registration.status = kYVRegistrationStatusRegisteredRoaming;
    registration.inHomeCountry = false;
    registration.technology = kYVRegistrationRadioAccessTechnologyLTE;
    pvsim::Telephony::setRegistration(registration);
    pvtest::drain();
    auto inHome = heard.last(kInHomeCountryLegacyNotification);
    ASSERT_NE(inHome, nullptr);
    EXPECT_FALSE(inHome->valueForKeyAs<PVBoolean>(kInHomeCountryKey)->value());
    EXPECT_EQ(p->syncgetRegistrationStatus(), kRegistrationStateRegisteredRoaming);
    EXPECT_EQ(p->syncgetRadioAccessTechnology(), kRatLTE);

    // The same local record is used again, so the out-of-country flag and LTE stay as set above
    // and only the status moves.
    registration.status = kYVRegistrationStatusSearching;
    pvsim::Telephony::setRegistration(registration);
    pvtest::drain();
    EXPECT_FALSE(p->syncgetIsRegisteredOnCell());

    pvsim::Telephony::setOperator("Other Carrier");
    pvtest::drain();
    // Exactly one over the whole test: the two registration changes before this did not count as a
    // new serving network, only the change of operator did.
    EXPECT_EQ(heard.count(kYVRegistrationNewServingNetworkNotification), 1u);
    EXPECT_EQ(p->syncgetCopyServingOperator().value, "Other Carrier");

    // A watch has no camp-only mode: the server's camp-only flag is not asked for.
    p->requestCamping(true);
    pvtest::drain();
    // The request leaves the searching status in place, where the tablet test further down gets
    // the camp-only state from the same call.
    EXPECT_EQ(p->syncgetRegistrationStatus(), kRegistrationStateSearching);
    EXPECT_FALSE(p->syncgetIsRegisteredOnCell());
}

TEST_F(QJTelephonyServiceTests, TheSubscribersCountryIsTheSimsNotTheServingNetworks) {
    auto registration = pvsim::Telephony::registration();
    registration.lastKnownMcc = "234"; // roaming
    registration.lastKnownSubscriberMcc = "310";
    pvsim::Telephony::setRegistration(registration);
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    // The two codes differ so that the queries can be told apart: 310 belongs to the SIM and 234
    // to the network it roams on. A query that read the other one's field would give the wrong
    // number here, while equal codes would hide the mix-up.
    auto p = proxy();
    auto subscriber = p->syncgetLastKnownSubscriberMCC();
    EXPECT_TRUE(subscriber.ok);
    EXPECT_EQ(subscriber.value, 310);
    auto serving = p->syncgetLastKnownServingMCC();
    EXPECT_TRUE(serving.ok);
    EXPECT_EQ(serving.value, 234);
}

TEST_F(QJTelephonyServiceTests, CampingOnlyCountsAsRegisteredWhereThePlatformHasIt) {
    pvtest::TemporaryRoot root;
    // The profile has to be written before the platform cache is reset and before the client is
    // created, or the service would start with the watch answers that SetUp left.
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"DeviceClass", PVString::create("Tablet")}})}}));
    QJPlatformInfo::resetCachesForTesting(19); // a tablet with camp-only mode
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    auto registration = pvsim::Telephony::registration();
    // Starting from not registered means that camping alone can turn the answer: after the request
    // the state is camp-only and counts as registered.
    registration.status = kYVRegistrationStatusNotRegistered;
    pvsim::Telephony::setRegistration(registration);
    pvtest::drain();
    EXPECT_FALSE(p->syncgetIsRegisteredOnCell());
    p->requestCamping(true);
    pvtest::drain();
    EXPECT_EQ(p->syncgetRegistrationStatus(), kRegistrationStateCampOnly);
    EXPECT_TRUE(p->syncgetIsRegisteredOnCell());
    endOnProfile(root);
}

TEST_F(QJTelephonyServiceTests, RegistrationTechnologiesAsTechnologies) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    const std::pair<const char*, RadioAccessTechnology> cases[] = {
        {kYVRegistrationRadioAccessTechnologyGSMCompact, kRatGSMCompact},
        {kYVRegistrationRadioAccessTechnologyeHRPD, kRatCDMAHybrid},
        {kYVRegistrationRadioAccessTechnologyUTRAN2, kRatSCDMA}, // TD-SCDMA, not UMTS
        {kYVRegistrationRadioAccessTechnologyUnknown, kRatNone},
        {"kSomeFutureTechnology", kRatNone},
    };
    for (const auto& [text, rat] : cases) {
        SCOPED_TRACE(text);
        // A fresh capture for each case keeps the warning of one technology from being found in
        // the next.
        pvtest::LogCapture log;
        auto registration = pvsim::Telephony::registration();
        registration.technology = text;
        pvsim::Telephony::setRegistration(registration);
        pvtest::drain();
        EXPECT_EQ(p->syncgetRadioAccessTechnology(), rat);
        // Compares two truth values and so checks both directions: the line must appear for the
        // unlisted text and must not appear for the others. The server's own "unknown" technology
        // therefore maps to kRatNone silently, while a text the service does not recognise maps to
        // kRatNone with a warning.
        EXPECT_EQ(log.contains("CELL_LOC: unknown registration technology, kSomeFutureTechnology"),
                  std::string(text) == "kSomeFutureTechnology");
    }
}

TEST_F(QJTelephonyServiceTests, CellTrackingKeepsItsList) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    EXPECT_FALSE(p->syncgetIsCellTrackingEnabled());
    p->enableCellTracking();
    pvtest::drain();
    EXPECT_TRUE(p->syncgetIsCellTrackingEnabled());

    const char* gsm = kYVCellMonitorRadioAccessTechnologyGSM; // the tracking form names GSM cells
    QJCellVector cells{QJCell(*umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 17811, gsm)),
                       QJCell(*umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 17812, gsm))};
    pvtest::LogCapture log;
    // Asking for nothing succeeds and still leaves a log line that gives the count as 0.
    EXPECT_TRUE(p->syncgetStartTrackingCells({}));
    pvtest::drain(); // log lines are written on the logging thread
    EXPECT_TRUE(log.contains("0 cells for tracking"));
    EXPECT_TRUE(p->syncgetStartTrackingCells(cells));
    EXPECT_EQ(p->syncgetTrackedCellsCount().count, 2u);
    auto tracked = p->syncgetTrackedCells();
    ASSERT_TRUE(tracked.ok);
    ASSERT_EQ(tracked.cells.size(), 2u);
    // The tracked list comes back in the order in which the cells were given, so index 1 is the
    // second cell of the request.
    EXPECT_EQ(tracked.cells[1].gsmCell().CI, 17812);
    // Stopping takes a list too and removes only what is on it: one of the two tracked cells goes
    // and the count falls from 2 to 1.
    EXPECT_TRUE(p->syncgetStopTrackingCells({cells[0]}));
    EXPECT_EQ(p->syncgetTrackedCellsCount().count, 1u);
    // Past the server's limit the server says no, and so does the service.
    QJCellVector many(20, cells[0]);
    // Twenty copies of one cell go past the limit of 16 that a later test reads from the server,
    // so copies count one by one and are not merged first. This is a refusal without a server
    // error, and it has a log line of its own.
    EXPECT_FALSE(p->syncgetStartTrackingCells(many));
    pvtest::drain();
    EXPECT_TRUE(log.contains("cells for tracking failed"));
}

TEST_F(QJTelephonyServiceTests, WakeOnCellChangeFollowsTheConnection) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    // Cleared once the service is up, so the counts below cover only what happens from here on.
    pvsim::Telephony::clearJournal();
    // Enabling does not stack: the second call finds the assertion held and takes no other, so a
    // single disable is enough to let go.
    p->enableWakeOnCellChange();
    p->enableWakeOnCellChange();
    pvtest::drain();
    auto count = [](const char* name) {
        size_t n = 0;
        for (auto& call : pvsim::Telephony::journal())
            n += call.name == name;
        return n;
    };
    EXPECT_EQ(count("RegistrationNotificationAssertionCreate"), 1u);

    // Invalidation releases the assertion along with the connection, but the wish for it stays.
    // The readiness message below brings the connection back, and the service takes a new
    // assertion without being asked again.
    pvsim::Telephony::postServerNotification(kYVConnectionInvalidatedNotification, nullptr);
    pvtest::drain();
    EXPECT_EQ(heard.count(kQJTelephonyServiceDisconnectedNotification), 1u);
    EXPECT_EQ(count("RegistrationNotificationAssertionRelease"), 1u);
    pvsim::Telephony::postServerNotification(kYVDaemonReadyNotification, nullptr);
    pvtest::drain();
    EXPECT_EQ(count("RegistrationNotificationAssertionCreate"), 2u);
    EXPECT_GE(heard.count(kQJTelephonyServiceConnectedNotification), 1u);

    // Creations and releases now balance at two each: the first pair ended with the lost
    // connection, the second ends here.
    p->disableWakeOnCellChange();
    pvtest::drain();
    EXPECT_EQ(count("RegistrationNotificationAssertionRelease"), 2u);
}

// The service hears eight server notifications for itself (readiness, invalidation, the cell monitor, the
// serving cell...). A client that registers one of them and then lets it go, as the harvester does with
// the cell-monitor update and the serving cell when it stops, or a GNSS controller with readiness and
// invalidation when it ends, must not make the service deaf to it: its own publications built on them
// go on, and so does the service's state.
TEST_F(QJTelephonyServiceTests, AClientLettingGoOfAServerNameTheServiceHearsLeavesTheServiceHearingIt) {
    // Ties a server notification to the publication that depends on it. The send action makes the
    // simulated server produce the first, so that the second can be counted.
    struct Row {
        const char* serverName;
        const char* published; // what the service publishes when the server sends serverName
        std::function<void()> send;
    };
    // The invalidation stands last because it disconnects the service; the cell row and the
    // registration row run while the connection is still up.
    const Row rows[] = {
        {kYVCellMonitorUpdateNotification, kCellRefreshNotification,
         [] {
             pvsim::Telephony::setCells(
                 1, PVArray::create({umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 17811)}));
         }},
        {kYVRegistrationCellChangedNotification, kInHomeCountryLegacyNotification,
         [] {
             auto registration = pvsim::Telephony::registration();
             registration.inHomeCountry = false;
             pvsim::Telephony::setRegistration(registration);
         }},
        {kYVConnectionInvalidatedNotification, kQJTelephonyServiceDisconnectedNotification,
         [] { pvsim::Telephony::postServerNotification(kYVConnectionInvalidatedNotification, nullptr); }},
    };
    client = Client::create(&onTelephony, &heard, universe);
    for (const Row& row : rows)
        client->registerForNotification(row.published);
    pvtest::drain();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.serverName);
        // Declared before passing, so that the callback context outlives the short-lived client.
        // What it records is not read; what matters is that the client registers and goes.
        Heard other;
        auto passing = Client::create(&onTelephony, &other, universe);
        passing->registerForNotification(row.serverName);
        pvtest::drain();
        passing.reset();
        pvtest::drain();
        // Taken after the passing client is gone and the queue is drained, so a publication caused
        // by its coming or going is not mistaken for the answer to send.
        const size_t before = heard.count(row.published);
        row.send();
        pvtest::drain();
        // Exactly one more: no increase would mean that the service had stopped hearing the name,
        // and two that it was hearing it twice.
        EXPECT_EQ(heard.count(row.published), before + 1);
    }
    // The service followed the serving cell out of the home country.
    PVDictionaryRef home = heard.last(kInHomeCountryLegacyNotification);
    // The count alone would not show that the content is current, so the dictionary must also
    // carry the value that the second row set to false.
    ASSERT_NE(home, nullptr);
    EXPECT_FALSE(home->valueForKeyAs<PVBoolean>(kInHomeCountryKey)->value());
}

TEST_F(QJTelephonyServiceTests, EndingTheServiceReleasesTheWakeAssertion) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    proxy()->enableWakeOnCellChange();
    pvtest::drain();
    // The journal is cleared after the assertion was taken and nobody calls
    // disableWakeOnCellChange, so the single release counted at the end can only come from the
    // ending of the service.
    pvsim::Telephony::clearJournal();
    client.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    size_t released = 0;
    for (auto& call : pvsim::Telephony::journal())
        released += call.name == "RegistrationNotificationAssertionRelease";
    EXPECT_EQ(released, 1u);
}

TEST_F(QJTelephonyServiceTests, ARefreshWhileTheFrameworkClientIsDownReportsNothing) {
    client = Client::create(&onTelephony, &heard, universe);
    client->registerForNotification(kCellInfoNotification);
    client->registerForNotification(kCellMonitorRefreshResultNotification);
    pvtest::drain();
    auto p = proxy();
    EXPECT_TRUE(p->syncgetRefreshCellMonitor());
    pvtest::drain();
    // With the framework client up, the refresh has been reported at least once. This count is the
    // mark that must not move while the connection is down.
    const size_t before = heard.count(kCellMonitorRefreshResultNotification);
    EXPECT_GE(before, 1u);

    pvsim::Telephony::postServerNotification(kYVConnectionInvalidatedNotification, nullptr);
    pvtest::drain();
    pvtest::LogCapture log;
    QJLegacyLineCapture legacy;
    // True even with no framework client: the answer does not promise that a report will follow. A
    // caller that waits for the result notification has to allow for it not coming.
    EXPECT_TRUE(p->syncgetRefreshCellMonitor());
    pvtest::drain();
    EXPECT_EQ(heard.count(kCellMonitorRefreshResultNotification), before);
    EXPECT_TRUE(log.contains("#yvqj triggerCellMonitorRefresh fYVClient is null "));
    // The legacy log has the same lines: errors at level 0, the others at level 2.
    EXPECT_EQ(legacy.levelOf("#yvqj triggerCellMonitorRefresh fYVClient is null \n"), 0);
    EXPECT_EQ(legacy.levelOf("QJTelephonyService, Refresh Cell Monitor\n"), 2);

    // The daemon's readiness brings the client back, and a refresh reports again; the server's callback
    // enters the silo inside an activity of its own.
    pvtest::LogCapture debug({}, kPVLogTypeDebug);
    // The test asks for no further refresh after this, so the report that raises the count comes
    // from the service's own work on reconnecting.
    pvsim::Telephony::postServerNotification(kYVDaemonReadyNotification, nullptr);
    pvtest::drain();
    EXPECT_GT(heard.count(kCellMonitorRefreshResultNotification), before);
    EXPECT_TRUE(debug.contains("\"QJTelephonyService::yvServerConnectionCallback\", \"event\":\"activity\""));
}

TEST_F(QJTelephonyServiceTests, ServerNotificationsAndModemControl) {
    client = Client::create(&onTelephony, &heard, universe);
    client->registerForNotification(kUplinkFreqBwNotification);
    client->registerForNotification(kHandsetInfoNotification);
    client->registerForNotification(kCellRefreshNotification);
    pvtest::drain();
    auto p = proxy();

    // A report with the flag set gives 1, and a report without a dictionary gives -1. An
    // unreadable report thus replaces the last known status instead of leaving it standing.
    auto transmit = PVMutableDictionary::create();
    transmit->setValue(kYVRadioTransmitDCHStatus, PVBoolean::create(true));
    pvsim::Telephony::postServerNotification(kYVIndicatorRadioTransmitNotification, transmit);
    pvtest::drain();
    EXPECT_EQ(p->syncgetCellTransmitStatus(), 1);
    pvsim::Telephony::postServerNotification(kYVIndicatorRadioTransmitNotification, nullptr);
    pvtest::drain();
    EXPECT_EQ(p->syncgetCellTransmitStatus(), -1);

    auto uplink = PVMutableDictionary::create();
    uplink->setValue(kYVRadioModuleUplinkFrequencyValue, PVNumber::createDouble(1.9e9));
    uplink->setValue(kYVRadioModuleUplinkBandwidthValue, PVNumber::createDouble(5e6));
    pvsim::Telephony::postServerNotification(kYVRadioModuleUplinkChangedNotification, uplink);
    auto sim = PVMutableDictionary::create();
    // The ready status carries no identity, yet the handset notification checked below has the
    // IMSI in it, so the service gets that for itself when the SIM becomes ready.
    sim->setValue(kYVSIMSupportSIMStatus, PVString::create(kYVSIMSupportSIMStatusReady));
    pvsim::Telephony::postServerNotification(kYVSIMSupportSIMStatusChangeNotification, sim);
    pvsim::Telephony::setCells(1,
                               PVArray::create({umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 17811)}));
    // One drain delivers all three posts. Each result is then looked up by its own name, so the
    // test does not depend on their order relative to one another.
    pvtest::drain();
    auto bw = heard.last(kUplinkFreqBwNotification);
    ASSERT_NE(bw, nullptr);
    double value = 0;
    ASSERT_TRUE(bw->valueForKeyAs<PVNumber>(kUplinkBwKey)->getDouble(value));
    EXPECT_DOUBLE_EQ(value, 5e6);
    auto handset = heard.last(kHandsetInfoNotification);
    ASSERT_NE(handset, nullptr);
    EXPECT_EQ(handset->valueForKeyAs<PVString>(kHandsetImsiKey)->str(), "310410000000001");
    auto refresh = heard.last(kCellRefreshNotification);
    ASSERT_NE(refresh, nullptr);
    // The cell array is stored under a key equal to the notification's own name, the same key that
    // the random cell-info test fills for the reader.
    EXPECT_EQ(refresh->valueForKeyAs<PVArray>(kCellRefreshNotification)->count(), 1u);
    auto serving = p->syncgetServingCellsAddNeighborCells(false);
    ASSERT_TRUE(serving.ok);
    ASSERT_EQ(serving.cells.size(), 1u);
    EXPECT_EQ(serving.cells[0].gsmCell().CI, 17811);

    pvsim::Telephony::clearJournal();
    p->resetModemWithReason("test");
    pvtest::drain();
    auto journal = pvsim::Telephony::journal();
    // A reset is one server call and nothing else, as the journal was cleared just before it.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].name, "ResetModemWithCrashLogs");
}

TEST_F(QJTelephonyServiceTests, RadiohostVotesReachTheCoexistenceManager) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    // The manager sends an assertion of its own when it is constructed, so the journal is cleared
    // before the vote; otherwise that first one could pass for it.
    pvsim::Telephony::clearJournal();
    proxy()->assertRadiohostWith(QJTelephonyIratManager::kGnss, QJTelephonyIratManager::kLpm);
    pvtest::drain();
    bool asserted = false;
    for (auto& call : pvsim::Telephony::journal())
        asserted |= call.name == "assertRadiohostBaseBand:";
    EXPECT_TRUE(asserted);
}

} // namespace

namespace {

// The type is fixed to serving and the NID to 4; withType, further down, changes the type where a
// detected cell is needed. A sid out of range is stored as given, so that the reader has something
// to refuse.
PVDictionaryRef cdmaCell(const char* rat, int32_t sid, int32_t bsid) {
    auto cell = PVMutableDictionary::create();
    cell->setValue(kYVCellMonitorCellRadioAccessTechnology, PVString::create(rat));
    cell->setValue(kYVCellMonitorCellType, PVString::create(kYVCellMonitorCellTypeServing));
    cell->setValue(kYVCellMonitorSID, PVNumber::createSInt32(sid));
    cell->setValue(kYVCellMonitorNID, PVNumber::createSInt32(4));
    cell->setValue(kYVCellMonitorBaseStationId, PVNumber::createSInt32(bsid));
    return cell;
}

// An array entry that is no cell: it holds only the list of derived MCCs, without a technology or
// a type, and applies to the CDMA cells of the same report. The values may be of any type, so a
// test can mix in a text that has to be skipped.
PVDictionaryRef derivedMccs(std::vector<PVTypeRef> values) {
    auto entry = PVMutableDictionary::create();
    entry->setValue(kYVCellMonitorDerivedMCC, PVArray::create(std::move(values)));
    return entry;
}

} // namespace

TEST_F(QJTelephonyServiceTests, ServingCdmaCellIsTheFirstCdma1xRecordWithTheDerivedMccs) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    struct Case {
        const char* name;
        std::vector<PVTypeRef> cells;
        bool ok;
        // -1 in both, with an empty MCC list, is what the result holds when no record was found.
        int32_t sid, bsid;
        std::vector<int32_t> mccs;
    } cases[] = {
        {"no cells", {}, false, -1, -1, {}},
        {"only EV-DO", {cdmaCell(kYVCellMonitorRadioAccessTechnologyCDMAEVDO, 7, 8)}, false, -1, -1, {}},
        {"the first 1x record, MCCs given wherever the entry stands",
         {PVString::create("not a cell"), cdmaCell(kYVCellMonitorRadioAccessTechnologyCDMAEVDO, 7, 8),
          cdmaCell(kYVCellMonitorRadioAccessTechnologyCDMA1x, 5, 6),
          cdmaCell(kYVCellMonitorRadioAccessTechnologyCDMA1x, 9, 10),
          derivedMccs({PVNumber::createSInt32(310), PVString::create("x"), PVNumber::createSInt32(311)})},
         true,
         5,
         6,
         {310, 311}},
        {"an out-of-range SID is refused, a GSM entry is no CDMA record",
         {cdmaCell(kYVCellMonitorRadioAccessTechnologyCDMA1x, 40000, 6),
          umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 17811),
          cdmaCell(kYVCellMonitorRadioAccessTechnologyCDMA1x, 12, 13)},
         true,
         12,
         13,
         {}},
    };
    // The third case, traced: the text and the EV-DO record are passed over, SID 5 is taken before
    // SID 9, and the entry at the end gives 310 and 311 with the text between them dropped. In the
    // fourth, 40000 is refused and the search goes on past the UMTS entry to SID 12.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // setCells puts a whole new report in place, so nothing from one case is left over for the
        // next.
        pvsim::Telephony::setCells(1, PVArray::create(c.cells));
        pvtest::drain();
        pvtest::LogCapture log;
        QJTelephonyCdmaCellResult result = p->syncgetServingCdmaCell();
        EXPECT_EQ(result.ok, c.ok);
        EXPECT_EQ(result.cell.SID, c.sid);
        EXPECT_EQ(result.cell.BSID, c.bsid);
        EXPECT_EQ(result.cell.derivedMcc, c.mccs);
        // Only a cell that was found has an identity that could reach the log; the -1 of the
        // failing cases identifies nothing.
        if (c.ok) {
            EXPECT_FALSE(log.contains("sid(" + std::to_string(c.sid) + ")")); // identities stay private
        }
    }
}

TEST_F(QJTelephonyServiceTests, SubscriberProviderCallAndUplinkQueries) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->syncgetCopyPhoneNumber().value, "+15555550123");
    EXPECT_EQ(p->syncgetCopyServingProviderFromCarrierBundle().value, "Veltrix");
    EXPECT_EQ(p->syncgetCopyServingOperatorAbbreviated().value, "Veltrix Mobile");
    EXPECT_EQ(p->syncgetCopyServingProvider().value, "Veltrix Mobile");
    // The test sets no cells and no registration before this, so the four numbers are the
    // simulation's starting values.
    QJTelephonyGsmCellResult gsm = p->syncgetServingGsmCell();
    EXPECT_TRUE(gsm.ok);
    EXPECT_EQ(std::vector<int32_t>({gsm.mcc, gsm.mnc, gsm.lac, gsm.ci}),
              std::vector<int32_t>({310, 410, 7021, 17811}));
    QJTelephonyBoolResult call = p->syncgetActiveCall();
    // ok and value answer different questions: ok says that the query itself worked, value whether
    // there is a call. A caller that looked at value alone would take a failed query for no call.
    EXPECT_TRUE(call.ok);
    EXPECT_FALSE(call.value);
    QJTelephonyUplinkResult uplink = p->syncgetUplinkFrequencyAndBandwidth();
    EXPECT_TRUE(uplink.ok);
    // No uplink report has been posted, yet the query succeeds. -1 marks a frequency that is not
    // known, so ok alone does not make the number usable.
    EXPECT_EQ(uplink.frequency, -1.0f);

    auto registration = pvsim::Telephony::registration();
    // An empty number counts as a failed query with an empty text. The emergency call set in the
    // same step is still answered, so the failure belongs to that one query and not to the
    // connection.
    registration.phoneNumber.clear(); // no number on the SIM
    registration.emergencyCall = true;
    pvsim::Telephony::setRegistration(registration);
    pvtest::drain();
    QJTelephonyStringResult number = p->syncgetCopyPhoneNumber();
    EXPECT_FALSE(number.ok);
    EXPECT_EQ(number.value, "");
    QJTelephonyBoolResult emergency = p->syncgetActiveEmergencyCall();
    EXPECT_TRUE(emergency.ok);
    EXPECT_TRUE(emergency.value);
}

TEST_F(QJTelephonyServiceTests, QueriesFailWithoutAServerConnection) {
    // Set before the client exists, so the service starts without ever having had a connection.
    pvsim::Telephony::setServerReachable(false);
    // A usable CDMA record is in place, so the failure of the CDMA query below cannot be put down
    // to there being no cell.
    pvsim::Telephony::setCells(1,
                               PVArray::create({cdmaCell(kYVCellMonitorRadioAccessTechnologyCDMA1x, 5, 6)}));
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->syncgetServingCdmaCell().ok);
    EXPECT_FALSE(p->syncgetServingGsmCell().ok);
    QJTelephonyStringResult provider = p->syncgetCopyServingProviderFromCarrierBundle();
    EXPECT_FALSE(provider.ok);
    EXPECT_EQ(provider.value, "");
    EXPECT_FALSE(p->syncgetCopyPhoneNumber().ok);
    EXPECT_FALSE(p->syncgetCellTrackingStatus().ok);
    EXPECT_FALSE(p->syncgetActiveEmergencyCall().ok);
}

// The telephony server cannot be reached when the daemon starts (its own daemon starts later): the
// connection comes with the first retry, 1 s on, and the framework's reports flow from then on, although
// the names were registered while there was no connection to tell.
TEST_F(QJTelephonyServiceTests, AFirstConnectionThatFailedLeavesTheFrameworkReportsAlive) {
    pvsim::Telephony::setServerReachable(false);
    client = Client::create(&onTelephony, &heard, universe);
    client->registerForNotification(kCellInfoNotification);
    client->registerForNotification("kSmsSentNotification");
    pvtest::drain();
    EXPECT_EQ(heard.count(kQJTelephonyServiceConnectedNotification), 0u);

    pvsim::Telephony::setServerReachable(true);
    // Opened before the clock moves, because the version lines are written while the connection is
    // being made.
    pvtest::LogCapture debug({}, kPVLogTypeDebug);
    // Making the server reachable does not connect anything by itself. The service finds out at
    // its retry, so the virtual clock has to move before the connection can appear.
    clock.advance(1.0);
    pvtest::drain();
    EXPECT_EQ(heard.count(kQJTelephonyServiceConnectedNotification), 1u);
    // With debug logging on, the new connection names the baseband's firmware.
    EXPECT_TRUE(debug.contains("YV Version: sim-1.0"));
    EXPECT_TRUE(debug.contains("BB Version: sim-1.0-baseline"));
    EXPECT_TRUE(debug.contains("BB Thumb:   0000000000000000"));

    pvsim::Telephony::setCells(1,
                               PVArray::create({umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 17811)}));
    // The cells and this report are sent only after the retry, so hearing them shows that names
    // registered while the server was away still bring the framework's reports.
    pvsim::Telephony::postSmsSent(1, true, 7, 0, 0);
    pvtest::drain();
    PVDictionaryRef info = heard.last(kCellInfoNotification);
    ASSERT_NE(info, nullptr);
    uint32_t slot = 0;
    QJCellVector cells;
    bool empty = true;
    ASSERT_TRUE(QJTelvoxUtils::copyValuesFromCellInfoDictionary(info, slot, cells, empty));
    EXPECT_EQ(slot, 1u);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0].gsmCell().CI, 17811);
    EXPECT_EQ(heard.count("kSmsSentNotification"), 1u);
}

// A name registered while the telephony server could not be reached (its daemon starts after ours) is
// registered with the server once the retry connects, as the carrier settings' new-carrier report and
// the temperature readings need.
TEST_F(QJTelephonyServiceTests, ANameRegisteredBeforeTheFirstConnectionIsRegisteredWithItsServer) {
    pvsim::Telephony::setServerReachable(false);
    client = Client::create(&onTelephony, &heard, universe);
    client->registerForNotification(kYVCarrierSettingsNewCarrierNotification);
    client->registerForNotification(kYVIndicatorsTemperatureChangeNotification);
    pvtest::drain();
    // Cleared after the failed start, so that the list of periods below holds only what the retry
    // sends.
    pvsim::Telephony::clearJournal();
    pvsim::Telephony::setServerReachable(true);
    clock.advance(1.0);
    pvtest::drain();
    EXPECT_EQ(heard.count(kQJTelephonyServiceConnectedNotification), 1u);
    std::vector<int64_t> periods;
    for (auto& call : pvsim::Telephony::journal())
        if (call.name == "SetPeriodicTemperatureUpdate")
            periods.push_back(call.value);
    // One request, with the value 5: the new connection is told about the temperature readings
    // once, however many tries it took to get there.
    EXPECT_EQ(periods, std::vector<int64_t>{5});

    // The journal shows only that the server was asked, so each name is also posted and has to
    // arrive exactly once.
    for (const char* name :
         {kYVCarrierSettingsNewCarrierNotification, kYVIndicatorsTemperatureChangeNotification})
        pvsim::Telephony::postServerNotification(name, nullptr);
    pvtest::drain();
    EXPECT_EQ(heard.count(kYVCarrierSettingsNewCarrierNotification), 1u);
    EXPECT_EQ(heard.count(kYVIndicatorsTemperatureChangeNotification), 1u);
}

TEST_F(QJTelephonyServiceTests, LegacyRadiosServingCellTakesTheFirstUmtsRecordAndNeighbours) {
    // Replaces the watch that SetUp chose, and comes before the client is created so that the
    // service starts on this radio.
    QJPlatformInfo::resetCachesForTesting(4); // a legacy radio: cells by identity and UMTS records
    // Copies the base entry into a new dictionary and adds the radio values of a UMTS record.
    // UARFCN and PSC differ by call, which lets the test see which record a cell came from; RSCP
    // and ECN0 are fixed at -90 and -8.
    auto withRadio = [](PVDictionaryRef base, int32_t uarfcn, int32_t psc) {
        auto cell = PVMutableDictionary::create();
        for (const auto& [key, value] : *base)
            cell->setValue(key, value);
        cell->setValue(kYVCellMonitorUARFCN, PVNumber::createSInt32(uarfcn));
        cell->setValue(kYVCellMonitorPSC, PVNumber::createSInt32(psc));
        cell->setValue(kYVCellMonitorRSCP, PVNumber::createSInt32(-90));
        cell->setValue(kYVCellMonitorECN0, PVNumber::createSInt32(-8));
        return PVDictionaryRef(cell);
    };
    // The order matters: a neighbour stands first and a GSM serving entry with identity 1 second.
    // The serving cell must still come out first, with the radio values of the third entry and
    // without the identity of the second.
    pvsim::Telephony::setCells(
        1, PVArray::create(
               {withRadio(umtsCell(kYVCellMonitorCellTypeNeighbor, 310, 7021, 17812), 4385, 202),
                umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 1, kYVCellMonitorRadioAccessTechnologyGSM),
                withRadio(umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 17811), 4385, 101)}));
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);

    QJTelephonyCellsResult all = p->syncgetServingCellsAddNeighborCells(true);
    ASSERT_TRUE(all.ok);
    // Two cells from three entries: the GSM entry adds none of its own on this radio.
    ASSERT_EQ(all.cells.size(), 2u);
    Cell serving = all.cells[0].gsmCell();
    EXPECT_EQ(all.cells[0].getCellType(), kCellMonitorTypeServing);
    EXPECT_EQ(std::vector<int32_t>({serving.MCC, serving.MNC, serving.LAC, serving.CI}),
              std::vector<int32_t>({310, 410, 7021, 17811})); // the registration's identity
    EXPECT_EQ(serving.UARFCN, 4385);
    EXPECT_EQ(serving.PSC, 101); // the serving UMTS record comes first
    EXPECT_EQ(serving.RSCP, -90);
    EXPECT_EQ(serving.ECN0, -8);
    Cell neighbor = all.cells[1].gsmCell();
    EXPECT_EQ(all.cells[1].getCellType(), kCellMonitorTypeNeighbor);
    EXPECT_EQ(neighbor.PSC, 202);
    // The record gave 17812, but a neighbour on this radio is described by its radio values only,
    // so its identity reads -1.
    EXPECT_EQ(neighbor.CI, -1);
    EXPECT_EQ(p->syncgetServingCellsAddNeighborCells(false).cells.size(), 1u);

    // Registered on GSM, the UMTS records say nothing about the serving cell.
    auto registration = pvsim::Telephony::registration();
    registration.technology = kYVRegistrationRadioAccessTechnologyGSM;
    pvsim::Telephony::setRegistration(registration);
    pvtest::drain();
    QJTelephonyCellsResult gsm = p->syncgetServingCellsAddNeighborCells(false);
    ASSERT_EQ(gsm.cells.size(), 1u);
    // The reported cells have not changed, only the registration has. Its identity now makes a GSM
    // cell, whose UARFCN and PSC stay at -1 instead of borrowing 4385 and 101 from the UMTS
    // record.
    EXPECT_EQ(gsm.cells[0].getRat(), kRatGSM);
    EXPECT_EQ(gsm.cells[0].gsmCell().UARFCN, -1);
    EXPECT_EQ(gsm.cells[0].gsmCell().PSC, -1);
    EXPECT_FALSE(p->syncgetDetectedCells().ok); // no detected cells on the legacy radios

    // Registered on CDMA, the identity makes no GSM / UMTS cell: nothing, and a failure.
    registration.technology = kYVRegistrationRadioAccessTechnologyCDMA1x;
    pvsim::Telephony::setRegistration(registration);
    pvtest::drain();
    // Neighbours are asked for and the UMTS neighbour is still in the report, yet the list is
    // empty: without a serving cell no neighbours are handed out either.
    QJTelephonyCellsResult cdma = p->syncgetServingCellsAddNeighborCells(true);
    EXPECT_FALSE(cdma.ok);
    EXPECT_TRUE(cdma.cells.empty());
}

} // namespace qj_telephony_service_tests

namespace qj_telephony_service_tests {

namespace {

// Copies the entry and then sets the type. The copy brings the old type along, so the new one has
// to be set after the loop or it would be overwritten.
PVDictionaryRef withType(PVDictionaryRef base, const char* type) {
    auto cell = PVMutableDictionary::create();
    for (const auto& [key, value] : *base)
        cell->setValue(key, value);
    cell->setValue(kYVCellMonitorCellType, PVString::create(type));
    return cell;
}

} // namespace

TEST_F(QJTelephonyServiceTests, MonitorCellsByTypeWithTheDerivedMccsOnCdmaOnly) {
    // The derived-MCC entry stands first: it still reaches the CDMA cells read after it.
    pvsim::Telephony::setCells(
        1, PVArray::create({derivedMccs({PVNumber::createSInt32(310), PVNumber::createSInt32(311)}),
                            umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 17811),
                            umtsCell(kYVCellMonitorCellTypeNeighbor, 310, 7021, 17812),
                            cdmaCell(kYVCellMonitorRadioAccessTechnologyCDMA1x, 5, 6),
                            umtsCell(kYVCellMonitorCellTypeDetected, 310, 7021, 17813),
                            withType(cdmaCell(kYVCellMonitorRadioAccessTechnologyCDMAEVDO, 7, 8),
                                     kYVCellMonitorCellTypeDetected),
                            PVString::create("not a cell"),
                            umtsCell(kYVCellMonitorCellTypeNeighbor, 310, 7021, 17814)}));
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);

    QJTelephonyCellsResult serving = p->syncgetServingCellsAddNeighborCells(false);
    ASSERT_TRUE(serving.ok);
    // Serving cells of both technologies are returned, CI 17811 and SID 5. The neighbours, the
    // detected cells, the text and the derived-MCC entry add nothing to the list.
    ASSERT_EQ(serving.cells.size(), 2u);
    EXPECT_EQ(serving.cells[0].gsmCell().CI, 17811);
    EXPECT_EQ(serving.cells[0].getMcc(), 310); // the cell's own MCC, not a derived one
    EXPECT_TRUE(serving.cells[1].isCdma());
    EXPECT_EQ(serving.cells[1].cdmaCell().derivedMcc, std::vector<int32_t>({310, 311}));

    QJTelephonyCellsResult all = p->syncgetServingCellsAddNeighborCells(true);
    ASSERT_TRUE(all.ok);
    // Puts both kinds of cell into one list of numbers. A CDMA cell shows as its SID negated, so
    // -5 is SID 5 and cannot be mistaken for a CI. The detected cells, CI 17813 and SID 7, do not
    // appear among the serving and neighbour cells.
    std::vector<int32_t> order;
    for (const QJCell& cell : all.cells)
        order.push_back(cell.isCdma() ? -cell.cdmaCell().SID : cell.gsmCell().CI);
    EXPECT_EQ(order, std::vector<int32_t>({17811, 17812, -5, 17814})); // array order

    // Detected cells are reached through a query of their own, which takes both technologies and
    // keeps the order of the array.
    QJTelephonyCellsResult detected = p->syncgetDetectedCells();
    ASSERT_TRUE(detected.ok);
    ASSERT_EQ(detected.cells.size(), 2u);
    EXPECT_EQ(detected.cells[0].gsmCell().CI, 17813);
    EXPECT_EQ(detected.cells[0].getCellType(), kCellMonitorTypeDetected);
    ASSERT_TRUE(detected.cells[1].isCdma());
    EXPECT_EQ(detected.cells[1].getRat(), kRatCDMAEVDO); // detected EV-DO cells get them too
    EXPECT_EQ(detected.cells[1].cdmaCell().derivedMcc, std::vector<int32_t>({310, 311}));

    // Only neighbours and detected cells: no serving cell is a failure.
    pvsim::Telephony::setCells(1, PVArray::create({umtsCell(kYVCellMonitorCellTypeDetected, 310, 7021, 1)}));
    pvtest::drain();
    // Asking for neighbours as well does not rescue the query, because ok depends on there being a
    // serving cell.
    EXPECT_FALSE(p->syncgetServingCellsAddNeighborCells(true).ok);
}

// The server's country and network codes are texts: their leading digits are the number, none is 0.
TEST_F(QJTelephonyServiceTests, ServingCodesAreTheTextsLeadingDigits) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    // Worked values: "abc" has no leading digit and gives 0, "31x" stops at the x and gives 31,
    // and "07" is read as decimal 7.
    struct Case {
        const char* mcc;
        const char* mnc;
        int32_t wantMcc, wantMnc;
    } cases[] = {{"abc", "410", 0, 410}, {"31x", "07", 31, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mcc);
        auto registration = pvsim::Telephony::registration();
        registration.mcc = c.mcc;
        // The last known code gets the same text as the current one, so both queries must turn it
        // into the same number.
        registration.lastKnownMcc = c.mcc;
        registration.mnc = c.mnc;
        pvsim::Telephony::setRegistration(registration);
        pvtest::drain();
        QJTelephonyGsmCellResult gsm = p->syncgetServingGsmCell();
        // Still ok when the text has no digits: 0 is handed out as a value and not reported as a
        // failure, so a caller that needs a real code has to look for it.
        EXPECT_TRUE(gsm.ok);
        EXPECT_EQ(gsm.mcc, c.wantMcc);
        EXPECT_EQ(gsm.mnc, c.wantMnc);
        QJTelephonyIntResult last = p->syncgetLastKnownServingMCC();
        EXPECT_TRUE(last.ok);
        EXPECT_EQ(last.value, c.wantMcc);
    }
}

} // namespace qj_telephony_service_tests

namespace qj_telephony_service_tests {

namespace {

// Counts by exact name the calls since the journal was last cleared or reset. Tests clear it first
// when they want only the calls of one step.
size_t journalCount(const char* name) {
    size_t n = 0;
    for (auto& call : pvsim::Telephony::journal())
        n += call.name == name;
    return n;
}

} // namespace

// The tracking calls go to the server without asking first whether there is a connection: the server's
// error answer is what fails them, each with its own fault line. An empty list asks nothing.
TEST_F(QJTelephonyServiceTests, TrackingWithoutAConnectionFailsWithTheServersError) {
    pvsim::Telephony::setServerReachable(false);
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    QJCellVector cells{QJCell(*umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 17811,
                                        kYVCellMonitorRadioAccessTechnologyGSM))};
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Both commands are sent although nothing is connected. The test gets no answer from either,
    // so their failures show only in the fault lines checked below.
    p->enableCellTracking();
    p->disableCellTracking();
    pvtest::drain();
    EXPECT_FALSE(p->syncgetIsCellTrackingEnabled());
    // value is false for a failed query as well as for tracking that is off, so only ok tells them
    // apart; syncgetIsCellTrackingEnabled above gives a bare false.
    QJTelephonyBoolResult status = p->syncgetCellTrackingStatus();
    EXPECT_FALSE(status.ok);
    EXPECT_FALSE(status.value);
    EXPECT_FALSE(p->syncgetCellTrackingLimit().ok);
    EXPECT_FALSE(p->syncgetTrackedCellsCount().ok);
    EXPECT_FALSE(p->syncgetTrackedCells().ok);
    EXPECT_FALSE(p->syncgetStartTrackingCells(cells));
    EXPECT_FALSE(p->syncgetStopTrackingCells(cells));
    // The empty lists succeed even here, because no server call is made that could fail.
    EXPECT_TRUE(p->syncgetStartTrackingCells({}));
    EXPECT_TRUE(p->syncgetStopTrackingCells({}));
    pvtest::drain();
    // The pair in brackets is the domain and the code of the server's error, as the longer line
    // for adding cells spells out; both are 1 while the server cannot be reached.
    for (const char* line : {"_YVServerConnectionStartCellTracking failed (1, 1)",
                             "_YVServerConnectionStopCellTracking failed (1, 1)",
                             "_YVServerConnectionGetCellTrackingStatus failed (1, 1)",
                             "_YVServerConnectionGetMaxCellTrackingCount failed (1, 1)",
                             "getNumCellsTracked, count, 0",
                             "_YVServerConnectionGetCellTrackingCount failed (1, 1)",
                             "_YVServerConnectionCopyCellsTracking failed (1, 1)",
                             "Adding 1 cells for tracking",
                             "_YVServerConnectionAddCellsForTracking, domain, 1, error, 1, wasSuccessful, 0",
                             "_YVServerConnectionAddCellsForTracking failed (1, 1)",
                             "_YVServerConnectionRemoveCellsForTracking failed (1, 1)",
                             "Not adding 0 cells for tracking", "Not removing 0 cells for tracking"}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(log.contains(line));
    }
    // The general not-connected line has to stay absent, as it would show the service testing the
    // connection itself before calling the server.
    EXPECT_FALSE(log.contains("currently not connected to telephony service"));
    EXPECT_FALSE(log.contains("cells for tracking failed")); // an error is not also a refusal
}

// The server's list is read back as it stands: a cell the reader finds not valid is still one of the
// tracked cells; a value that is no dictionary is left out.
TEST_F(QJTelephonyServiceTests, TheTrackedListKeepsCellsThatAreNotValidAndSkipsOtherValues) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    const char* gsm = kYVCellMonitorRadioAccessTechnologyGSM;
    // Another of the server's users has put these on the list.
    YVServerConnectionRef other = YVServerConnectionCreate(nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    bool added = false;
    ASSERT_EQ(YVServerConnectionAddCellsForTracking(
                  other,
                  PVArray::create({umtsCell(kYVCellMonitorCellTypeServing, 0, 7021, 17811, gsm),
                                   PVString::create("not a cell"),
                                   umtsCell(kYVCellMonitorCellTypeServing, 310, 7021, 17812, gsm)}),
                  &added)
                  .domain,
              0);
    // Acceptance is reported apart from the error: domain 0 says that the call had no error, added
    // that the server took the list.
    ASSERT_TRUE(added);
    pvtest::LogCapture log;
    QJTelephonyCellsResult tracked = p->syncgetTrackedCells();
    pvtest::drain();
    ASSERT_TRUE(tracked.ok);
    // Three went in and two come back: the text is dropped with a warning, while the cell with MCC
    // 0 stays in its place, marked as not valid.
    ASSERT_EQ(tracked.cells.size(), 2u);
    EXPECT_FALSE(tracked.cells[0].isValid());
    EXPECT_EQ(tracked.cells[0].gsmCell().CI, 17811);
    EXPECT_TRUE(tracked.cells[1].isValid());
    EXPECT_EQ(tracked.cells[1].gsmCell().CI, 17812);
    EXPECT_TRUE(log.contains("#Warning Value in tracking aray is not a PVDictionary"));
    EXPECT_EQ(p->syncgetTrackedCellsCount().count, 3u); // the server counts what it holds
    QJTelephonyCountResult limit = p->syncgetCellTrackingLimit();
    EXPECT_TRUE(limit.ok);
    EXPECT_EQ(limit.count, 16u);
}

// Wake on cell change is off, on (wanted, held) or suspended (wanted, released with the connection).
// Turned off while suspended there is nothing to release, and the next readiness takes nothing.
TEST_F(QJTelephonyServiceTests, WakeOnCellChangeTurnedOffWhileSuspendedStaysOff) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    p->enableWakeOnCellChange();
    pvtest::drain();
    // Drops the creation made just above from the journal, so that the zero creations checked
    // after readiness speak only for the time since.
    pvsim::Telephony::clearJournal();
    pvsim::Telephony::postServerNotification(kYVConnectionInvalidatedNotification, nullptr);
    pvtest::drain();
    EXPECT_EQ(journalCount("RegistrationNotificationAssertionRelease"), 1u);
    pvtest::LogCapture log;
    p->disableWakeOnCellChange();
    pvtest::drain();
    // Still the one release that came with the invalidation. A second would let go of an assertion
    // that is no longer held.
    EXPECT_EQ(journalCount("RegistrationNotificationAssertionRelease"), 1u);
    EXPECT_FALSE(log.contains("Disabling wake on serving cell change"));
    pvsim::Telephony::postServerNotification(kYVDaemonReadyNotification, nullptr);
    pvtest::drain();
    // Readiness does reconnect the service, as the connected notification shows, but with the wish
    // withdrawn no assertion is taken.
    EXPECT_EQ(journalCount("RegistrationNotificationAssertionCreate"), 0u);
    EXPECT_GE(heard.count(kQJTelephonyServiceConnectedNotification), 1u);
    // On again from off: one assertion, logged once.
    p->enableWakeOnCellChange();
    p->enableWakeOnCellChange();
    pvtest::drain();
    EXPECT_EQ(journalCount("RegistrationNotificationAssertionCreate"), 1u);
    // The log line goes with the change from off to on, so the second call adds neither an
    // assertion nor a line.
    EXPECT_EQ(log.count("Enabling wake on serving cell change"), 1u);
}

// Asked for while the server cannot be reached, wake on cell change is wanted but not held; the first
// connection, made by the retry a second later, takes the assertion.
TEST_F(QJTelephonyServiceTests, WakeOnCellChangeAskedBeforeTheFirstConnectionComesWithIt) {
    pvsim::Telephony::setServerReachable(false);
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    // Cleared before the request, so the count of 0 and then of 1 below covers everything that the
    // request leads to.
    pvsim::Telephony::clearJournal();
    p->enableWakeOnCellChange();
    pvtest::drain();
    EXPECT_EQ(journalCount("RegistrationNotificationAssertionCreate"), 0u);
    pvsim::Telephony::setServerReachable(true);
    clock.advance(1.0);
    pvtest::drain();
    EXPECT_EQ(heard.count(kQJTelephonyServiceConnectedNotification), 1u);
    EXPECT_EQ(journalCount("RegistrationNotificationAssertionCreate"), 1u);
}

// Cell tracking is offered by provider bit 16; the other tracking operations do not ask.
TEST_F(QJTelephonyServiceTests, CellTrackingIsOfferedByProviderBit16) {
    pvtest::TemporaryRoot root;
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    // The first mask is 1, without bit 16; the second is 1 + 65536 = 65537, with it. This is why
    // the expectation below can be written as providers > 1.
    for (int64_t providers : {int64_t(1), int64_t(1) | (int64_t(1) << 16)}) {
        SCOPED_TRACE(providers);
        pvtest::writeDeviceProfile(
            root, PVDictionary::create({{"Answers", PVDictionary::create({{"LocationProviders",
                                                                           PVNumber::createSInt64(providers)}})}}));
        // Platform answers are cached, so each rewritten profile needs a reset before the running
        // service can see the new mask. The client and the proxy stay the same through both
        // rounds.
        QJPlatformInfo::resetCachesForTesting(52);
        EXPECT_EQ(p->syncgetIsCellTrackingSupported(), providers > 1);
        // In the first round support is denied and enabling works all the same, so a caller that
        // cares has to ask about support itself.
        p->enableCellTracking();
        pvtest::drain();
        EXPECT_TRUE(p->syncgetIsCellTrackingEnabled());
        p->disableCellTracking();
        pvtest::drain();
        EXPECT_FALSE(p->syncgetIsCellTrackingEnabled());
    }
    endOnProfile(root);
}

// The registration state is the first of the six status texts the server's status equals, else unknown
// (also when there is no status); registered on a cell are home, roaming and emergency only. A watch has
// no camp-only mode, so the server's camp-only flag changes nothing there.
TEST_F(QJTelephonyServiceTests, RegistrationStatesFromTheStatusText) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    const struct {
        const char* status;
        RegistrationState state;
        bool registered;
    } cases[] = {
        {kYVRegistrationStatusNotRegistered, kRegistrationStateNotRegistered, false},
        {kYVRegistrationStatusSearching, kRegistrationStateSearching, false},
        {kYVRegistrationStatusDenied, kRegistrationStateDenied, false},
        {kYVRegistrationStatusRegisteredHome, kRegistrationStateRegisteredHome, true},
        {kYVRegistrationStatusRegisteredRoaming, kRegistrationStateRegisteredRoaming, true},
        {kYVRegistrationStatusEmergencyOnly, kRegistrationStateEmergencyOnly, true},
        {"kYVRegistrationStatusSomethingNew", kRegistrationStateUnknown, false},
        {"", kRegistrationStateUnknown, false}, // no status at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto registration = pvsim::Telephony::registration();
        registration.status = c.status;
        // The flag is on in every row, so a service that honoured it on a watch would show up at
        // once in the rows expected to be not registered.
        registration.campOnly = true;
        pvsim::Telephony::setRegistration(registration);
        pvtest::drain();
        EXPECT_EQ(p->syncgetRegistrationStatus(), c.state);
        EXPECT_EQ(p->syncgetIsRegisteredOnCell(), c.registered);
        EXPECT_FALSE(p->syncgetCampOnlyState());
    }
}

// The IMEI comes from the equipment information; without it the query fails with an empty text. The
// identity itself is never written to the log.
TEST_F(QJTelephonyServiceTests, TheImeiIsTheEquipmentInformationsAndStaysPrivate) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJTelephonyStringResult imei = p->syncgetCopyIMEI();
    EXPECT_TRUE(imei.ok);
    EXPECT_EQ(imei.value, "350000000000001");
    auto registration = pvsim::Telephony::registration();
    // Only the IMEI is emptied and the connection stays. That the second query then fails also
    // shows that the service asks again instead of handing out the identity from its first answer.
    registration.imei.clear(); // the server's dictionary has no IMEI
    pvsim::Telephony::setRegistration(registration);
    pvtest::drain();
    imei = p->syncgetCopyIMEI();
    EXPECT_FALSE(imei.ok);
    EXPECT_EQ(imei.value, "");
    pvtest::drain();
    EXPECT_TRUE(log.contains("IMEI query returned error"));
    // The successful and the failed query both fall inside this debug-level capture, so the check
    // covers the two of them.
    EXPECT_FALSE(log.contains("350000000000001"));
}

// A modem reset asks for crash logs and a baseband dump carries the caller's reason; without a connection
// neither is queued, and the reset's fault line says it failed.
TEST_F(QJTelephonyServiceTests, ModemResetAndBasebandDumpCarryTheirReasons) {
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    auto p = proxy();
    ASSERT_NE(p, nullptr);
    pvsim::Telephony::clearJournal();
    pvtest::LogCapture log;
    p->resetModemWithReason("stuck radio");
    p->dumpLogWithReason("cell fixes stopped");
    pvtest::drain();
    auto journal = pvsim::Telephony::journal();
    // Two calls make two server requests, in the order in which they were made; the dump neither
    // replaces the reset nor is merged with it.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].name, "ResetModemWithCrashLogs");
    EXPECT_EQ(journal[0].value, 1); // with crash logs
    EXPECT_EQ(journal[0].text, "stuck radio");
    EXPECT_EQ(journal[1].name, "DumpBasebandState");
    EXPECT_EQ(journal[1].text, "cell fixes stopped");
    EXPECT_TRUE(log.contains("\"msg\":\"attempt to reset modem\", \"success\":1"));
    // The daemon's diagnostics request dumps the baseband's state with a reason of its own.
    pvsim::Telephony::clearJournal();
    PVNotify::post("com.veltrix.vantaged.DumpDiagnostics");
    pvtest::drain();
    journal = pvsim::Telephony::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].name, "DumpBasebandState");
    EXPECT_EQ(journal[0].text, "Ubiqor debugging");
    // The second half needs a service that never had a connection, so the connected one is ended
    // in full before the server is made unreachable.
    client.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();

    pvsim::Telephony::setServerReachable(false);
    // The new vendor and universe take the place of the fixture's own, so TearDown later retires
    // this second service through the same members.
    vendor = QJServiceVendor::create();
    universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("TelephonyClientSilo"), vendor);
    client = Client::create(&onTelephony, &heard, universe);
    pvtest::drain();
    pvsim::Telephony::clearJournal();
    proxy()->resetModemWithReason("stuck radio");
    proxy()->dumpLogWithReason("cell fixes stopped");
    pvtest::drain();
    EXPECT_TRUE(pvsim::Telephony::journal().empty());
    // The capture is still the one opened at the beginning, but the first reset logged success 1,
    // so a 0 can only come from this one.
    EXPECT_TRUE(log.contains("\"msg\":\"attempt to reset modem\", \"success\":0"));
}

} // namespace qj_telephony_service_tests
