// The SUPL session machine on the virtual clock, through a fake of the GNSS daemon device and the
// baseband interface (what the machine decodes, sends and asks) and of its owner (the statuses it
// reports): the SUPL INIT intake and its indexes, session start and end, the location identity from LTE
// reports or telephony cells, the lockout, and a bounded random-input run of the UDP and SMS intake.
#include "Daemon/Positioning/GPS/NILR/QJNilrSupl.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/SUPL/QJUdpListener.h"
#include "Daemon/Positioning/GPS/satd/ProtobufUtil.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Core/PVData.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyConstants.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_nilr_supl_tests {

namespace {

namespace ge = gnss::Emergency;
using Status = QJNilrTypes::SessionStatus;
using Bytes = std::vector<uint8_t>;

// Records what the machine hands to the daemon and the baseband and answers nothing by itself. A
// test plays the other side: it returns a decoding through `dispatch_decodedSuplInit` and a cell
// report by calling a stored callback, in whatever order and as late as the case needs. The
// machine owns the object, so its records end with the machine.
struct FakeLinks final : QJNilrSupl::Links {
    // One request to decode a push. The index is the key under which the machine keeps the bytes
    // until the decoding comes back.
    struct Decode {
        int instance;
        ge::Supl::SuplInitIndex index;
        Bytes payload;
    };
    // What the machine passes on when it accepts a push; one entry stands for one opened session.
    struct SetInit {
        Bytes payload;
        ge::Supl::ConnectionContext connection;
        ge::Supl::Context context;
        std::string uuid;
    };
    std::vector<Decode> decodes;
    std::vector<SetInit> inits;
    std::vector<ge::Supl::LocationId> locationIds;
    // Aborts, deletions and cell requests share one list, so comparing the whole list also proves
    // that no other of these calls was made.
    std::vector<std::string> calls; // "abort", "delete 1", "ecid 0"
    // Kept so that a test can answer in time, after the timeout or in a later state.
    std::vector<QJTesselController::RadioSignalCb> radioRequests;

    void decodeSuplInit(QJEmergencyController::SimInstance instance, ge::Supl::SuplInitIndex index,
                        const Bytes& payload) override {
        // The instance is stored as a number: kEmgSim2 is expected as 1 further down.
        decodes.push_back({int(instance), index, payload});
    }
    void setSuplInit(const Bytes& payload, const ge::Supl::ConnectionContext& connection,
                     const ge::Supl::Context& context, const std::string& uuid) override {
        inits.push_back({payload, connection, context, uuid});
    }
    void setSuplLocationId(const ge::Supl::LocationId& id) override { locationIds.push_back(id); }
    void abortSuplSession() override { calls.push_back("abort"); }
    void deleteGnssData(uint64_t flags) override { calls.push_back("delete " + std::to_string(flags)); }
    void setSingleShotRadioSignalReportingCb(uint32_t instance,
                                             QJTesselController::RadioSignalCb cb) override {
        calls.push_back("ecid " + std::to_string(instance));
        radioRequests.push_back(std::move(cb));
    }
};

// An init with the trigger type left at its default, which the machine accepts. The refusal test
// turns it into a periodic one.
ge::Supl::Init singleShot() {
    ge::Supl::Init init;
    init.posMethod = ge::PositionMethodValues::kAgps_SetBased;
    return init;
}

ge::Supl::LteCellInfo lteCell(bool serving, uint32_t cellId) {
    ge::Supl::LteCellInfo c;
    c.isServingCell = serving;
    c.mcc = 310;
    c.mnc = 410;
    c.cellId = cellId;
    return c;
}

// The cells from these helpers differ in radio technology, and the cell id (11 for GSM, 22 for
// LTE) tells a test which one was sent.
QJCell gsmCell(QJTelephonyService_Type::CellMonitorType type, int32_t ci) {
    QJTelephonyService_Type::Cell c;
    c.MCC = 310;
    c.MNC = 26;
    c.LAC = 7;
    c.CI = ci;
    QJCell cell(c, QJTelephonyService_Type::kRatGSM);
    cell.setCellType(type);
    return cell;
}
// The physical cell 301 is set to be found again as `pci`. No signal figures are given, which is
// why a default for them shows up in the location identity.
QJCell lteTelephonyCell(QJTelephonyService_Type::CellMonitorType type, int32_t ci) {
    QJTelephonyService_Type::LteCell c;
    c.MCC = 310;
    c.MNC = 410;
    c.TAC = 9;
    c.CI = ci;
    c.PID = 301;
    QJCell cell(c, QJTelephonyService_Type::kRatLTE);
    cell.setCellType(type);
    return cell;
}
// A technology the location identity does not carry; it is in the list to show that it is skipped
// with a log line while its neighbours still go out.
QJCell cdmaCell() {
    QJTelephonyService_Type::CdmaCell c;
    c.MCC = 310;
    c.SID = 1;
    c.NID = 2;
    c.BSID = 3;
    QJCell cell(c, QJTelephonyService_Type::kRatCDMA1x);
    cell.setCellType(QJTelephonyService_Type::kCellMonitorTypeServing);
    return cell;
}

// The certificate is hexadecimal text in mixed case: "0A0b" must reach the daemon as the two bytes
// 0x0A and 0x0B.
QJEmergencyController::LocationSettings carrierSettings(uint32_t flags = 0) {
    QJEmergencyController::LocationSettings s;
    s.suplSupported = true;
    s.supl.hslpAddress = "h-slp.carrier.example";
    s.supl.hslpCARootCert = "0A0b";
    s.supl.port = 7275;
    s.supl.suplFlags = flags;
    return s;
}

// The default session id 42 lets a test tell whether a status report reached the machine: sessions
// that end without one report the id 0.
ge::Supl::SessionStatus report(ge::Supl::Status status, uint32_t sessionId = 42,
                               ge::PositionMethod method = ge::PositionMethodValues::kAgps_SetBased) {
    ge::Supl::SessionStatus r;
    r.status = status;
    r.sessionId = sessionId;
    r.posMethod = method;
    return r;
}

// The machine lives on a serial queue, and the helpers keep to that: calls that need the queue go
// through `onQueue`, while those that post to it themselves are followed by `flush`. Results are
// read once the queue has run, so no test depends on real time except where it uses real sockets.
class QJNilrSuplTests : public pvtest::VirtualClockTest {
public: // the case tables' actions reach the fixture from lambdas
    void SetUp() override { make(QJEmergencyController::kEmgSim1); }
    // The machine is destroyed on its own queue, where no other work of it can be running at the
    // same moment.
    void TearDown() override {
        onQueue([&] { supl.reset(); });
    }

    // A machine with SUPL on, the carrier's settings read and, unless told otherwise, in an emergency.
    void make(QJEmergencyController::SimInstance instance, uint32_t flags = 0, bool inEmergency = true,
              bool conformance = false) {
        // An earlier machine goes on its old queue before `fQueue` is replaced. At the first call
        // there is no queue yet, and `onQueue` does nothing.
        onQueue([&] { supl.reset(); });
        auto fake = std::make_unique<FakeLinks>();
        // Taken before the move below: afterwards the machine is the owner, and this plain pointer
        // is valid just as long as the machine is.
        links = fake.get();
        // Cleared after the old machine is gone, so a status it sends while being destroyed cannot
        // count for the new one.
        statuses.clear();
        fQueue = PVDispatchQueue::createSerial("com.veltrix.vantaged.test.supl");
        onQueue([&] {
            supl = std::make_unique<QJNilrSupl>(instance, fQueue, conformance, std::move(fake),
                                                [this](const Status& s) { statuses.push_back(s); });
            // SUPL and the settings are in place before the emergency mode is set, so the machine
            // enters the emergency with all it needs to judge a push.
            supl->setSuplEnable(true);
            supl->handleEmergencySettingsChange(carrierSettings(flags),
                                                QJEmergencyController::kCarrierChanged);
            supl->process_EmergencyMode(inEmergency);
        });
    }
    // Returns after the work has run, so lambdas may capture locals by reference. Without a queue
    // the work is skipped, which a caller that reads a result has to allow for.
    void onQueue(const std::function<void()>& work) {
        if (fQueue)
            fQueue->sync([&] { work(); });
    }
    // The queue is serial: when this empty piece of work has run, all that was posted earlier has
    // run too.
    void flush() {
        onQueue([] {});
    }
    void raw(const Bytes& bytes) {
        onQueue([&] { supl->process_RawSuplInit(bytes); });
    }
    // The dispatch call posts to the queue by itself and is made from outside, as a daemon's reply
    // would be; the flush makes its effect visible to the next line.
    void decoded(ge::Supl::SuplInitIndex index, const ge::Supl::Init& init = singleShot()) {
        supl->dispatch_decodedSuplInit(index, init);
        flush();
    }
    // A raw SUPL INIT and its decoding: a session when the machine accepts it.
    void startSession(const Bytes& bytes = {0x01, 0x02, 0x03}) {
        raw(bytes);
        // Relies on the push just made being the last one recorded. While the intake is closed,
        // `back()` would give an older push or none.
        decoded(links->decodes.back().index);
    }
    void status(const ge::Supl::SessionStatus& r) {
        onQueue([&] { supl->updateSessionStatus(r); });
    }
    int state() {
        // Stays -1, which is no state of the machine, if the work did not run.
        int s = -1;
        onQueue([&] { s = supl->state(); });
        return s;
    }
    // Copies the matching statuses in order of arrival, so index 0 is the first of its kind.
    std::vector<Status> withStatus(QJNilrTypes::Status s) const {
        std::vector<Status> out;
        for (const Status& st : statuses)
            if (st.status == s)
                out.push_back(st);
        return out;
    }
    // Slots count from 1 while the instances count from 0. The machine does not filter by slot:
    // the random-input test pushes to slots 1 and 2, and a single machine decodes both.
    void smsPush(const Bytes& bytes, uint32_t slot = 1) {
        auto info = QJTelvoxUtils::createSuplPayloadDictionary(slot, PVData::create(bytes));
        onQueue([&] {
            supl->onTelephonyNotification(
                QJTelephonyService_Type::Notification("kSuplInitPayloadNotification"),
                QJTelephonyService_Type::NotificationData(info));
        });
    }

    PVDispatchQueueRef fQueue;
    std::unique_ptr<QJNilrSupl> supl;
    // Not owned. It is replaced by `make`, so a copy kept across that call would dangle.
    FakeLinks* links = nullptr;
    // Filled by the machine's status callback; tests clear it to look at one step alone.
    std::vector<Status> statuses;
};

TEST_F(QJNilrSuplTests, AValidSuplInitOpensASessionThatTimesOutAfter128Seconds) {
    // Identity and LTE state must be known before the push, because the connection and context are
    // put together when the session opens.
    onQueue([&] {
        auto info = QJTelvoxUtils::createSetIDInfoDictionary(1, "310410123456789", "35000000000001");
        supl->onTelephonyNotification(QJTelephonyService_Type::Notification("kSimStatusChangeNotification"),
                                      QJTelephonyService_Type::NotificationData(info));
        supl->setServingIsOnLte(true);
    });
    startSession({0xAA, 0xBB});
    EXPECT_EQ(state(), QJNilrSupl::Session);
    ASSERT_EQ(withStatus(QJNilrTypes::Start).size(), 1u);
    const Status start = withStatus(QJNilrTypes::Start)[0];
    EXPECT_EQ(start.sessionType, 1);
    EXPECT_EQ(start.protocol, gnss::Emergency::Cplane::PosProtocolValues::kLpp);
    EXPECT_DOUBLE_EQ(start.timeoutUsed, 128.0);
    // The virtual clock has not moved since the session opened, so the start time equals the
    // present to the digit.
    EXPECT_DOUBLE_EQ(start.start, clock.absoluteTime());

    ASSERT_EQ(links->inits.size(), 1u);
    const FakeLinks::SetInit& sent = links->inits[0];
    EXPECT_EQ(sent.payload, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(sent.connection.certificate, (Bytes{0x0A, 0x0B}));
    // Follows from `setServingIsOnLte(true)` above.
    EXPECT_TRUE(sent.connection.servingCellIsLte);
    EXPECT_EQ(sent.context.port, 7275u);
    EXPECT_EQ(sent.context.server, "h-slp.carrier.example"); // no E-SLP accepted: the programmed HSLP
    EXPECT_EQ(sent.context.imsi, "310410123456789");
    EXPECT_TRUE(sent.context.config[ge::Supl::Context::kConfigVesperEnabled]);
    EXPECT_FALSE(sent.context.config[ge::Supl::Context::kConfigEarlyReturnEnabled]);
    EXPECT_EQ(sent.uuid, QJNilrSupl::subscriptionUuidForSlot(1));
    onQueue([&] { EXPECT_EQ(supl->getSessionStatus().status, QJNilrTypes::Start); });

    // One second short of the timeout nothing may end; the next step reaches 128.6 s, past 128
    // plus the 0.5 s leeway.
    clock.advance(127.0);
    EXPECT_TRUE(withStatus(QJNilrTypes::End).empty());
    clock.advance(1.6); // the timer's leeway is 0.5 s
    ASSERT_EQ(withStatus(QJNilrTypes::End).size(), 1u);
    EXPECT_EQ(withStatus(QJNilrTypes::End)[0].result, QJNilrTypes::Timeout);
    // A timeout is the machine's own decision, so it also has to tell the daemon to stop, and
    // exactly once.
    EXPECT_EQ(links->calls, (std::vector<std::string>{"abort"}));
    EXPECT_EQ(state(), QJNilrSupl::Idle);
}

TEST_F(QJNilrSuplTests, EachDecodingFindsTheBytesStoredUnderItsIndex) {
    raw({1});
    raw({2, 2});
    ASSERT_EQ(links->decodes.size(), 2u);
    const auto first = links->decodes[0].index, second = links->decodes[1].index;
    // The cast brings the sum back to the index type, where 65535 + 1 is 0, instead of comparing
    // against a wider integer.
    EXPECT_EQ(second, ge::Supl::SuplInitIndex(first + 1));
    EXPECT_EQ(links->decodes[1].payload, (Bytes{2, 2}));
    // The second decoding comes back first; each opens (or is refused) with its own bytes.
    decoded(second);
    ASSERT_EQ(links->inits.size(), 1u);
    EXPECT_EQ(links->inits[0].payload, (Bytes{2, 2}));
    // The open session has to go first, otherwise the decoding of the first push would be refused
    // as a second session.
    onQueue([&] { supl->process_SessionAbort(); });
    decoded(first);
    ASSERT_EQ(links->inits.size(), 2u);
    EXPECT_EQ(links->inits[1].payload, (Bytes{1}));
    // Each decoding takes its bytes out of the store, whichever comes first, so both entries are
    // gone.
    onQueue([&] { EXPECT_EQ(supl->pendingSuplInitCount(), 0u); });

    // A decoding of an index never stored has no bytes to run with: it opens no session.
    onQueue([&] { supl->process_SessionAbort(); });
    pvtest::LogCapture logs;
    // Two pushes were made, so an index 500 further on was not given out.
    decoded(ge::Supl::SuplInitIndex(first + 500));
    EXPECT_EQ(links->inits.size(), 2u);
    EXPECT_EQ(state(), QJNilrSupl::Idle);
    EXPECT_TRUE(logs.contains("#nilr,#supl,decoded SUPL init of no waiting push,index,",
                              {.minimumType = kPVLogTypeError}));
}

TEST_F(QJNilrSuplTests, TheIndexWrapsAndAtMost16UndecodedPayloadsAreKept) {
    // All pushes run as one piece of work; the indexes 0 to 65534 are used up and one remains
    // before the wrap.
    onQueue([&] {
        for (int i = 0; i < 65535; ++i)
            supl->process_RawSuplInit({uint8_t(i)});
    });
    EXPECT_EQ(links->decodes.back().index, 65534);
    // Captured from here on, so that the drop of 65520 is looked for among the log lines of the
    // last two pushes alone.
    pvtest::LogCapture logs;
    raw({0xEE});
    raw({0xEF});
    ASSERT_GE(links->decodes.size(), 2u);
    EXPECT_EQ(links->decodes[links->decodes.size() - 2].index, 65535);
    EXPECT_EQ(links->decodes.back().index, 0); // 65535 is followed by 0
    onQueue([&] {
        // Before the last push 65520 to 65535 are waiting, which is 16. Storing index 0 drops
        // 65520 and leaves 65521 to 65535 plus 0. The oldest goes by arrival: the smallest number,
        // 0, is the newest here.
        EXPECT_EQ(supl->pendingSuplInitCount(), QJNilrSupl::kMaxPendingSuplInits);
        EXPECT_EQ(supl->nextSuplInitIndex(), 1);
    });
    EXPECT_TRUE(logs.contains("#ins0,#nilr,#supl,dropping undecoded SUPL init,index,65520,pending,16",
                              {.minimumType = kPVLogTypeError}));
    // The oldest kept is 65521: a decoding for a dropped index opens no session, a kept one opens its own.
    decoded(65520);
    EXPECT_EQ(links->inits.size(), 0u);
    // Index 0 was also the very first push, whose byte was 0. Getting 0xEF back shows that the
    // reused index leads to the new bytes.
    decoded(0);
    ASSERT_EQ(links->inits.size(), 1u);
    EXPECT_EQ(links->inits[0].payload, (Bytes{0xEF}));
}

TEST_F(QJNilrSuplTests, ASecondSuplInitDuringASessionIsRejectedAndTheSessionGoesOn) {
    startSession();
    // The Start of the first session is removed, so the refusal must be the single status left.
    statuses.clear();
    startSession({9});
    EXPECT_EQ(state(), QJNilrSupl::Session);
    ASSERT_EQ(statuses.size(), 1u);
    // A refusal is reported with None and not End: the owner must not take the running session for
    // finished.
    EXPECT_EQ(statuses[0].status, QJNilrTypes::None);
    EXPECT_EQ(statuses[0].result, QJNilrTypes::AlreadyInSession);
    EXPECT_EQ(statuses[0].sessionType, 1);
    EXPECT_EQ(links->inits.size(), 1u);
}

TEST_F(QJNilrSuplTests, HowASessionEnds) {
    // `flags` are the carrier's SUPL flags, and `act` is the event applied to an open session.
    // `result` and `abortRequested` are compared when `ends` is true.
    struct Case {
        const char* name;
        uint32_t flags;
        std::function<void(QJNilrSuplTests&)> act;
        bool ends;
        QJNilrTypes::Result result;
        bool abortRequested;
    };
    using T = QJNilrSuplTests;
    // The rows fall into two groups. When the connection itself closes or fails, the daemon
    // already knows and no abort is sent; when the machine ends the session for a reason of its
    // own, it has to ask for one.
    const Case cases[] = {
        {"conn close without a fix", 0, [](T& t) { t.status(report(ge::Supl::kStatusConnClose)); }, true,
         QJNilrTypes::NotEnoughSatellites, false},
        {"conn close after a position", 0,
         [](T& t) {
             // The position is remembered until the close: the same close without it gives
             // NotEnoughSatellites, as in the row before.
             t.status(report(ge::Supl::kStatusPositionResponseSuccess));
             t.status(report(ge::Supl::kStatusConnClose));
         },
         true, QJNilrTypes::Success, false},
        {"ssl failure", 0, [](T& t) { t.status(report(ge::Supl::kStatusConnSslFailed)); }, true,
         QJNilrTypes::ConnSSLFail, false},
        {"socket error", 0, [](T& t) { t.status(report(ge::Supl::kStatusConnSocketErr)); }, true,
         QJNilrTypes::ConnGenericFail, false},
        {"emergency ends", 0, [](T& t) { t.onQueue([&] { t.supl->process_EmergencyMode(false); }); }, true,
         QJNilrTypes::EmergencyCallEnd, true},
        {"emergency ends, non-emergency SUPL allowed",
         QJEmergencyController::SuplSettings::kAllowNonEmergencySupl,
         [](T& t) { t.onQueue([&] { t.supl->process_EmergencyMode(false); }); }, false,
         QJNilrTypes::ResultNone, false},
        {"supl disabled", 0, [](T& t) { t.onQueue([&] { t.supl->setSuplEnable(false); }); }, true,
         QJNilrTypes::Aborted, true},
        {"lockout", 0, [](T& t) { t.onQueue([&] { t.supl->setLockOutNILR(true); }); }, true,
         QJNilrTypes::Aborted, true},
        {"new operator", 0,
         [](T& t) {
             // The settings equal those `make` already applied, so the reason passed along makes
             // the difference: a changed operator ends the session, a changed voice carrier, in
             // the last row, does not.
             t.onQueue([&] {
                 t.supl->handleEmergencySettingsChange(carrierSettings(),
                                                       QJEmergencyController::kOperatorChanged);
             });
         },
         true, QJNilrTypes::OperatorUpdate, true},
        {"voice carrier change", 0,
         [](T& t) {
             t.onQueue([&] {
                 t.supl->handleEmergencySettingsChange(carrierSettings(),
                                                       QJEmergencyController::kVoiceCarrierChanged);
             });
         },
         false, QJNilrTypes::ResultNone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each row, so neither a session nor a recorded call carries over.
        make(QJEmergencyController::kEmgSim1, c.flags);
        startSession();
        ASSERT_EQ(state(), QJNilrSupl::Session);
        c.act(*this);
        // A copy of the End statuses up to this point; the count after the clock has moved is
        // taken afresh.
        const auto ends = withStatus(QJNilrTypes::End);
        if (!c.ends) {
            EXPECT_EQ(state(), QJNilrSupl::Session);
            EXPECT_TRUE(ends.empty());
            continue;
        }
        EXPECT_EQ(state(), QJNilrSupl::Idle);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].result, c.result);
        // The id 42 arrives with a status report. The four results listed come from such reports;
        // in the other rows the session ends without one and the id is still 0.
        EXPECT_EQ(ends[0].sessionId, c.result == QJNilrTypes::ConnSSLFail ||
                                             c.result == QJNilrTypes::Success ||
                                             c.result == QJNilrTypes::NotEnoughSatellites ||
                                             c.result == QJNilrTypes::ConnGenericFail
                                         ? 42u
                                         : 0u);
        EXPECT_EQ(links->calls,
                  c.abortRequested ? std::vector<std::string>{"abort"} : std::vector<std::string>{});
        // The timers are gone with the session.
        clock.advance(200);
        // 200 s goes well past the 128 s timeout. A timer left running would add a second End with
        // the result Timeout.
        EXPECT_EQ(withStatus(QJNilrTypes::End).size(), 1u);
    }
}

TEST_F(QJNilrSuplTests, PositionMethodsOfTheStatusReports) {
    struct Case {
        int posMethod;
        int method;
        int code;
    };
    // set-based A-GPS, autonomous GNSS, the last two known methods; 17 (unknown) leaves both as they were.
    const Case cases[] = {{2, 1, 2}, {10, 2, 3}, {15, -1, 10}, {16, -1, 10}, {17, -1, 10}};
    // One session serves all rows, so their order matters: the row for 17 shows the values that
    // the row for 16 left behind.
    startSession();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.posMethod);
        // The cast lets the table pass 17, which is not a known method, as a daemon with a wider
        // set of values might.
        status(report(ge::Supl::kStatusPositionRequestReceived, 42, ge::PositionMethod(c.posMethod)));
        onQueue([&] {
            const Status s = supl->getSessionStatus();
            // Two separate numberings come from one input: method 2 gives 1 and 2, method 10 gives
            // 2 and 3, and 15 and 16 give no method but still the report code 10.
            EXPECT_EQ(int(s.method), c.method);
            EXPECT_EQ(int(s.reportMethod), c.code);
        });
    }
    // Outside 17..28 the method is not read.
    status(report(ge::Supl::kStatusSuplPosInitSent, 43, ge::PositionMethod(2)));
    onQueue([&] {
        // Method 2 would have given 1. It stays at -1, while the id 43 of the same report is taken
        // over: the report is processed and its method left out.
        EXPECT_EQ(int(supl->getSessionStatus().method), -1);
        EXPECT_EQ(supl->getSessionStatus().sessionId, 43u);
    });
}

TEST_F(QJNilrSuplTests, LocationIdentityFromTheLteReportOrTheTelephonyCells) {
    using CT = QJTelephonyService_Type::CellMonitorType;
    // All three cells are marked as serving, so what is left out or loses its mark later is due to
    // the technology and not to the cell type.
    const std::vector<QJCell> telephony = {gsmCell(CT::kCellMonitorTypeServing, 11),
                                           lteTelephonyCell(CT::kCellMonitorTypeServing, 22), cdmaCell()};
    // `logLine` is null where no particular line is expected.
    struct Case {
        const char* name;
        bool onLte;
        std::vector<ge::Supl::LteCellInfo> report; // delivered when on LTE
        std::vector<int> cellTypes;                // of the location ids sent, in order
        const char* logLine;
    };
    // 1 is the GSM identity and 5 the LTE one. A usable LTE report replaces the telephony cells
    // altogether; without LTE, or with a report that has no serving cell, the telephony list goes
    // out as one identity per technology.
    const Case cases[] = {
        {"not on LTE", false, {}, {1, 5}, "#ins0,#nilr,#supl,not on LTE, ecid not needed"},
        {"two LTE cells, the first serving", true, {lteCell(true, 1), lteCell(false, 2)}, {5}, nullptr},
        {"only neighbours",
         true,
         {lteCell(false, 1), lteCell(false, 2)},
         {1, 5},
         "#ins0,#nilr,#supl,lteCellList has no serving cell"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pvtest::LogCapture logs;
        make(QJEmergencyController::kEmgSim1);
        onQueue([&] {
            // The LTE state is set before the request, as it decides whether the baseband is asked
            // at all or the telephony cells are sent at once.
            supl->setServingIsOnLte(c.onLte);
            supl->updateCellData(std::vector<QJCell>(telephony));
        });
        startSession();
        supl->dispatch_requestLocationId();
        flush();
        if (c.onLte) {
            ASSERT_EQ(links->radioRequests.size(), 1u);
            EXPECT_EQ(links->calls, (std::vector<std::string>{"ecid 0"}));
            // The test answers for the baseband, on the machine's queue. The virtual clock stands
            // still meanwhile, so the wait for the report cannot run out first.
            onQueue([&] { links->radioRequests[0](true, c.report); });
        } else {
            EXPECT_TRUE(links->radioRequests.empty());
        }
        std::vector<int> types;
        for (const auto& id : links->locationIds)
            types.push_back(int(id.cellType));
        EXPECT_EQ(types, c.cellTypes);
        if (c.logLine) {
            // Streams nothing on its own: the row's name from the trace above tells which log line
            // was missed.
            EXPECT_TRUE(logs.contains(c.logLine));
        }
        if (c.cellTypes == std::vector<int>{5}) {
            // Both cells of the report travel in one identity, in the order reported, with the
            // serving mark kept.
            ASSERT_EQ(links->locationIds[0].lteCells.size(), 2u);
            EXPECT_TRUE(links->locationIds[0].lteCells[0].isServingCell);
            EXPECT_EQ(links->locationIds[0].lteCells[1].cellId, 2u);
        } else {
            // GSM keeps its serving mark, a telephony LTE cell never has one; CDMA is not sent.
            ASSERT_EQ(links->locationIds.size(), 2u);
            ASSERT_EQ(links->locationIds[0].gsmCells.size(), 1u);
            EXPECT_TRUE(links->locationIds[0].gsmCells[0].isServingCell);
            EXPECT_EQ(links->locationIds[0].gsmCells[0].cellId, 11u);
            ASSERT_EQ(links->locationIds[1].lteCells.size(), 1u);
            // Its `pci` is the 301 that `lteTelephonyCell` set. The helper gave no signal
            // strength, and 99 goes out in its place.
            const ge::Supl::LteCellInfo lte = links->locationIds[1].lteCells[0];
            EXPECT_FALSE(lte.isServingCell);
            EXPECT_EQ(lte.pci, 301u);
            EXPECT_EQ(lte.rsrp, 99u);
            EXPECT_TRUE(logs.contains("#nilr,#supl,locationId RAT not supported\", \"rat\":3"));
        }
    }
}

// Cells as the telephony service's cell monitor reports them, one without its scrambling code and one
// without its physical cell: the location identity the GNSS daemon gets carries the 16-bit "not known" of
// those codes, as a fresh entry does, not a 32-bit all-ones.
TEST_F(QJNilrSuplTests, CodesATelephonyCellDoesNotKnowGoOutAsTheSixteenBitMarker) {
    // Builds a serving cell from the dictionary keys of the telephony service, so the values a
    // missing key leaves behind are the ones `QJCell` itself chooses.
    auto entry = [](const char* rat, std::initializer_list<std::pair<const char*, int64_t>> fields) {
        auto d = PVMutableDictionary::create();
        d->setValue(kYVCellMonitorCellRadioAccessTechnology, PVString::create(rat));
        d->setValue(kYVCellMonitorCellType, PVString::create(kYVCellMonitorCellTypeServing));
        for (const auto& field : fields)
            d->setValue(field.first, PVNumber::createLong(field.second));
        return QJCell(*d);
    };
    // The UMTS entry has no scrambling code and the LTE entry no physical cell; the other
    // identifying fields are present.
    std::vector<QJCell> telephony = {
        entry(kYVCellMonitorRadioAccessTechnologyUMTS, {{kYVCellMonitorMCC, 310},
                                                        {kYVCellMonitorMNC, 410},
                                                        {kYVCellMonitorLAC, 7},
                                                        {kYVCellMonitorCellId, 9}}),
        entry(kYVCellMonitorRadioAccessTechnologyLTE, {{kYVCellMonitorMCC, 310},
                                                       {kYVCellMonitorMNC, 410},
                                                       {kYVCellMonitorTAC, 5},
                                                       {kYVCellMonitorCellId, 6}})};
    // A missing code must not make the cell invalid, or the test would go on with cells that are
    // no use as input.
    ASSERT_TRUE(telephony[0].isValid());
    ASSERT_TRUE(telephony[1].isValid());
    onQueue([&] {
        supl->setServingIsOnLte(false);
        // The list is moved away here, which is why the validity checks stand before it.
        supl->updateCellData(std::move(telephony));
    });
    startSession();
    supl->dispatch_requestLocationId();
    flush();
    ASSERT_EQ(links->locationIds.size(), 2u);
    // The check is made on the protobuf message, because that is the form in which a marker of the
    // wrong width would show: 0xFFFF is 65535, a 32-bit all-ones 4294967295.
    proto::gnss::Emergency::LocationId umts, lte;
    ProtobufUtil::toProtobuf(links->locationIds[0], &umts);
    ProtobufUtil::toProtobuf(links->locationIds[1], &lte);
    ASSERT_EQ(umts.wcdma_cell_info_vect_size(), 1);
    EXPECT_EQ(umts.wcdma_cell_info_vect(0).psc(), 0xFFFFu);
    EXPECT_EQ(umts.wcdma_cell_info_vect(0).lac(), 7u);
    ASSERT_EQ(lte.lte_cell_info_vect_size(), 1);
    EXPECT_EQ(lte.lte_cell_info_vect(0).pci(), 0xFFFFu);
    EXPECT_EQ(lte.lte_cell_info_vect(0).mcc(), 310u);
}

TEST_F(QJNilrSuplTests, AnLteReportAfterItsTimeoutSendsASecondSetAndInIdleWaitsForALaterSession) {
    // One GSM cell serves as the fallback, so its type tells a set sent by the timeout from one
    // sent by the LTE report.
    onQueue([&] {
        supl->setServingIsOnLte(true);
        supl->updateCellData({gsmCell(QJTelephonyService_Type::kCellMonitorTypeServing, 11)});
    });
    startSession();
    supl->dispatch_requestLocationId();
    flush();
    clock.advance(2.1); // 1.5 s and the leeway: the telephony cells go
    ASSERT_EQ(links->locationIds.size(), 1u);
    EXPECT_EQ(links->locationIds[0].cellType, ge::Supl::kCellTypeGsm);
    // The first request's callback still works after its timeout: the LTE set follows the GSM set
    // that already went out.
    onQueue([&] { links->radioRequests[0](true, {lteCell(true, 5)}); });
    ASSERT_EQ(links->locationIds.size(), 2u);
    EXPECT_EQ(links->locationIds[1].cellType, ge::Supl::kCellTypeLte);

    // A report that comes back in Idle is dropped; its list is kept for the next report.
    supl->dispatch_requestLocationId();
    flush();
    ASSERT_EQ(links->radioRequests.size(), 2u);
    // The close takes the machine to Idle while the second request is still unanswered.
    status(report(ge::Supl::kStatusConnClose));
    // Answered with false and yet with a list; it is this list, with cell 6, that turns up in the
    // later session.
    onQueue([&] { links->radioRequests[1](false, {lteCell(true, 6)}); });
    EXPECT_EQ(links->locationIds.size(), 2u);
    startSession();
    // Off LTE no new report is requested, so the next identity can come from stored data alone.
    onQueue([&] { supl->setServingIsOnLte(false); });
    supl->dispatch_requestLocationId();
    flush();
    // Exactly one more identity, with cell 6: the kept LTE list takes the place of the telephony
    // GSM cell, which would have shown up as another type.
    ASSERT_EQ(links->locationIds.size(), 3u);
    ASSERT_EQ(links->locationIds[2].lteCells.size(), 1u);
    EXPECT_EQ(links->locationIds[2].lteCells[0].cellId, 6u);
}

TEST_F(QJNilrSuplTests, TheLockoutAbortsAndStopsBothIntakes) {
    pvtest::LogCapture logs;
    startSession();
    onQueue([&] { supl->setLockOutNILR(true); });
    ASSERT_EQ(withStatus(QJNilrTypes::End).size(), 1u);
    EXPECT_EQ(withStatus(QJNilrTypes::End)[0].result, QJNilrTypes::Aborted);
    // Taken after the session's own push, so later counts are relative to it.
    const size_t decodes = links->decodes.size();
    smsPush({1, 2});
    // Called from outside the queue, unlike the SMS helper; the flush lets the machine finish
    // before the count is read.
    supl->handleUdpPayload({3, 4});
    flush();
    EXPECT_EQ(links->decodes.size(), decodes);
    EXPECT_TRUE(logs.contains("#ins0,#nilr,#supl,ignoring SUPL init due to NILR lock out"));
    EXPECT_TRUE(logs.contains("#ins0,#nilr,#supl,ignoring UDP SUPL init due to NILR lock out"));
    // A decoding already under way opens nothing either.
    onQueue([&] { supl->setLockOutNILR(false); });
    // The lockout is lifted for this one push and set again before its decoding, which puts the
    // change between the two halves of the intake.
    raw({5});
    onQueue([&] { supl->setLockOutNILR(true); });
    decoded(links->decodes.back().index);
    // The single entry is the session opened at the start of the test.
    EXPECT_EQ(links->inits.size(), 1u);
    EXPECT_EQ(state(), QJNilrSupl::Idle);
    // Lifted, both intakes decode again.
    onQueue([&] { supl->setLockOutNILR(false); });
    smsPush({1, 2});
    supl->handleUdpPayload({3, 4});
    flush();
    // Three more than the count taken under the first lockout: the push {5}, the SMS and the UDP
    // payload.
    ASSERT_EQ(links->decodes.size(), decodes + 3);
    EXPECT_EQ(links->decodes.back().payload, (Bytes{3, 4}));
}

TEST_F(QJNilrSuplTests, RefusalsAreReportedWithTheirFiguresAndOutsideAnEmergencyNothingOpens) {
    make(QJEmergencyController::kEmgSim2, 0, false);
    // Outside an emergency the push is still sent for decoding; the refusal comes when the
    // decoding returns.
    raw({1});
    EXPECT_EQ(links->decodes.back().instance, 1);
    decoded(links->decodes.back().index);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, QJNilrTypes::None);
    EXPECT_EQ(statuses[0].result, QJNilrTypes::SuplNotAllowed);
    EXPECT_EQ(state(), QJNilrSupl::Idle);

    onQueue([&] { supl->process_EmergencyMode(true); });
    // The trigger is what gets refused. The quality-of-position fields are filled to check that a
    // refusal still reports the decoded request.
    ge::Supl::Init periodic = singleShot();
    periodic.v2TriggerType = ge::Supl::kTriggerPeriodic;
    periodic.qopValid = true;
    periodic.qopHorizontalAccuracy = 10;
    periodic.qopDelay = 4;
    raw({2});
    decoded(links->decodes.back().index, periodic);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].result, QJNilrTypes::MethodNotSupported);
    EXPECT_EQ(statuses[1].triggerType, 2);
    // The delay is an exponent of two: 2^4 = 16 s.
    EXPECT_DOUBLE_EQ(statuses[1].timeout, 16.0);
    // The accuracy is a code and not metres: 10 * (1.1^10 - 1) = 10 * 1.5937 = 15.937.
    EXPECT_NEAR(statuses[1].reqAcc, 15.937, 0.001);
    EXPECT_TRUE(links->inits.empty());
}

TEST_F(QJNilrSuplTests, TheUdpListenerStartsOnceWhenEverythingAllowsIt) {
    make(QJEmergencyController::kEmgSim1, 0, false);
    onQueue([&] { supl->process_EmergencyMode(true); }); // not on LTE
    onQueue([&] { EXPECT_FALSE(supl->udpListenerIsRunning()); });
    // Leaves the emergency and enters it again, now on LTE. The check that follows still finds no
    // listener, which leaves the SIM's identity as the missing condition.
    onQueue([&] {
        supl->process_EmergencyMode(false);
        supl->setServingIsOnLte(true);
        supl->process_EmergencyMode(true);
    });
    // No SIM's identity yet: no subscription whose emergency path to follow. Its coming starts the listener.
    onQueue([&] { EXPECT_FALSE(supl->udpListenerIsRunning()); });
    EXPECT_EQ(supl->udpListener().helper(), nullptr);
    // The notification alone starts the listener; the emergency is not entered again.
    onQueue([&] {
        auto info = QJTelvoxUtils::createSetIDInfoDictionary(1, "310410123456789", "");
        supl->onTelephonyNotification(QJTelephonyService_Type::Notification("kSimStatusChangeNotification"),
                                      QJTelephonyService_Type::NotificationData(info));
    });
    onQueue([&] { EXPECT_TRUE(supl->udpListenerIsRunning()); });
    EXPECT_NE(supl->udpListener().helper(), nullptr);
    // Watches the next round of leaving and entering for the message about a helper that already
    // exists, a sign of a second start on top of the first.
    pvtest::LogCapture logs;
    onQueue([&] {
        supl->process_EmergencyMode(false);
        supl->process_EmergencyMode(true);
    });
    EXPECT_FALSE(logs.contains("#nilr,#supl,#udp,udp helper already instantiated"));
}

// SUPL disabled for a control-plane session when the emergency began: enabled again in the emergency, the
// listener starts; a second enabling starts nothing more.
TEST_F(QJNilrSuplTests, SuplEnabledAgainDuringTheEmergencyStartsTheListener) {
    make(QJEmergencyController::kEmgSim1, 0, false);
    // All conditions but SUPL itself are met in this block, so the later enabling is the one thing
    // that can start the listener.
    onQueue([&] {
        auto info = QJTelvoxUtils::createSetIDInfoDictionary(1, "310410123456789", "");
        supl->onTelephonyNotification(QJTelephonyService_Type::Notification("kSimStatusChangeNotification"),
                                      QJTelephonyService_Type::NotificationData(info));
        supl->setServingIsOnLte(true);
        supl->setSuplEnable(false);
        supl->process_EmergencyMode(true);
    });
    onQueue([&] { EXPECT_FALSE(supl->udpListenerIsRunning()); });
    onQueue([&] { supl->setSuplEnable(true); });
    onQueue([&] { EXPECT_TRUE(supl->udpListenerIsRunning()); });
    pvtest::LogCapture logs;
    onQueue([&] { supl->setSuplEnable(true); });
    EXPECT_FALSE(logs.contains("#nilr,#supl,#udp,udp helper already instantiated"));
    // Stronger than the check before it: the repeated enabling must not even try to start.
    EXPECT_FALSE(logs.contains("startUdpListener"));
}

TEST_F(QJNilrSuplTests, ImsiElseImeiAndTheConformanceDelete) {
    // The last argument turns conformance on, which leads to the deletion checked at the end;
    // sessions in the other tests show no such call.
    make(QJEmergencyController::kEmgSim1, 0, true, true);
    ge::Config config;
    // A marker value: with no identity known the field must be left alone, neither cleared nor
    // overwritten.
    config.imsi = "kept";
    onQueue([&] { supl->getImsi(config); });
    EXPECT_EQ(config.imsi, "kept");
    onQueue([&] {
        // An empty IMSI with an IMEI present: the IMEI then takes the IMSI's place, in the config
        // as well as in the session's context.
        auto info = QJTelvoxUtils::createSetIDInfoDictionary(1, "", "35000000000001");
        supl->onTelephonyNotification(QJTelephonyService_Type::Notification("kSimStatusChangeNotification"),
                                      QJTelephonyService_Type::NotificationData(info));
        supl->getImsi(config);
    });
    EXPECT_EQ(config.imsi, "35000000000001");
    startSession();
    ASSERT_EQ(links->inits.size(), 1u);
    EXPECT_EQ(links->inits[0].context.imsi, "35000000000001");
    EXPECT_EQ(links->calls, (std::vector<std::string>{"delete 1"}));
}

// Random sizes and bursts through the SMS and UDP intake: every payload is decoded once, in order of
// arrival, the indexes run on, and at most 16 wait for their decoding.
TEST_F(QJNilrSuplTests, BoundedRandomInputThroughBothIntakes) {
    // A fixed seed gives the engine the same sequence in each run, so a failure can be repeated.
    std::mt19937 random(20261230);
    std::uniform_int_distribution<int> size(1, 3000), burst(1, 40), byte(0, 255), path(0, 1);
    size_t sent = 0;
    for (int round = 0; round < 30; ++round) {
        const int count = burst(random);
        // The payloads of this round in the order sent; both intakes add to the one list, since
        // the order across them is checked as well.
        std::vector<Bytes> expected;
        for (int i = 0; i < count; ++i) {
            Bytes payload(size_t(size(random)));
            for (auto& b : payload)
                b = uint8_t(byte(random));
            // The road is drawn at random for each payload, and for an SMS the slot too, 1 or 2.
            if (path(random) == 0)
                smsPush(payload, uint32_t(1 + path(random)));
            else
                supl->handleUdpPayload(Bytes(payload));
            // Moved last, after both branches have made their own copy of the bytes.
            expected.push_back(std::move(payload));
        }
        // UDP payloads may still be waiting in the queue; counting before the flush would miss
        // them.
        flush();
        ASSERT_EQ(links->decodes.size(), sent + expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(links->decodes[sent + i].payload, expected[i]);
            // The machine is new, so its indexes start at 0 and follow the running count. At most
            // 30 * 40 = 1200 pushes are made, far from the wrap.
            EXPECT_EQ(links->decodes[sent + i].index, ge::Supl::SuplInitIndex(sent + i));
        }
        sent += expected.size();
        // A round can bring up to 40 payloads, more than the limit, so dropping is exercised as
        // well.
        onQueue([&] { EXPECT_LE(supl->pendingSuplInitCount(), QJNilrSupl::kMaxPendingSuplInits); });
        // Now and then a decoding of a random index comes back.
        decoded(ge::Supl::SuplInitIndex(byte(random)));
        // The random index may have matched a waiting push and opened a session; the abort brings
        // the machine back for the next round.
        onQueue([&] { supl->process_SessionAbort(); });
    }
    // A payload too short for the dictionary reader (none) is refused with a log line, not decoded.
    pvtest::LogCapture logs;
    onQueue([&] {
        supl->onTelephonyNotification(QJTelephonyService_Type::Notification("kSuplInitPayloadNotification"),
                                      QJTelephonyService_Type::NotificationData(nullptr));
    });
    EXPECT_EQ(links->decodes.size(), sent);
    EXPECT_TRUE(
        logs.contains("copySuplPayloadfromDictionary returned error", {.minimumType = kPVLogTypeError}));
}

// The whole UDP road on real loopback sockets: the machine's listener follows the emergency path of its
// subscription and each datagram sent to port 7275 reaches the GNSS daemon's decoding; an oversized one
// does not. The address is a random one of 127/8 so that concurrent test runs do not meet on port 7275.
TEST_F(QJNilrSuplTests, UdpPushesOnLoopbackReachTheDecoding) {
    // Seeded with the process id, so that test processes running side by side are likely to choose
    // different addresses.
    std::mt19937 random{uint32_t(::getpid())};
    const std::string address = "127." + std::to_string(1 + random() % 250) + "." +
                                std::to_string(random() % 250) + "." + std::to_string(1 + random() % 250);
    // Set before the listener starts, since the helper takes its address from this setting. It
    // belongs to the shared settings object and is removed again on each way out below.
    QJDaemonSettings::instance()->set(QJUDPListenerHelper::kListenAddressSetting, address);
    pvsim::NetworkPath::reset();
    onQueue([&] {
        auto info = QJTelvoxUtils::createSetIDInfoDictionary(1, "310410123456789", "");
        supl->onTelephonyNotification(QJTelephonyService_Type::Notification("kSimStatusChangeNotification"),
                                      QJTelephonyService_Type::NotificationData(info));
        // `make` has already entered the emergency without LTE. Leaving it and entering again on
        // LTE, with an identity known, starts the listener.
        supl->process_EmergencyMode(false);
        supl->setServingIsOnLte(true);
        supl->process_EmergencyMode(true);
    });
    pvtest::drain();
    // The path names the subscription of slot 1, the same slot as the identity above; with it the
    // loopback interface becomes the emergency path that the listener follows.
    pvsim::NetworkPath::setUp("Cellular", "Em", QJNilrSupl::subscriptionUuidForSlot(1), "lo");
    pvtest::drain();
    const auto helper = supl->udpListener().helper();
    ASSERT_NE(helper, nullptr);
    // Another process may hold the port on this address. That says nothing about the machine, so
    // the test is skipped after undoing its changes to the simulated network and the settings.
    if (helper->listeningPort() != QJNilrSupl::kSuplInitUdpPort) {
        pvsim::NetworkPath::reset();
        QJDaemonSettings::instance()->remove(QJUDPListenerHelper::kListenAddressSetting);
        GTEST_SKIP() << "port 7275 on " << address << " is taken";
    }

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(QJNilrSupl::kSuplInitUdpPort));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // The sockets work in real time, so the count is read on the machine's queue, where it cannot
    // change during the reading.
    const auto decodes = [&] {
        size_t n = 0;
        onQueue([&] { n = links->decodes.size(); });
        return n;
    };
    std::uniform_int_distribution<int> size(1, 2048);
    std::vector<Bytes> sent;
    for (int i = 0; i < 5; ++i) {
        // Parentheses and not braces: this makes a datagram of a random length filled with the
        // byte i, so each one can be told from the others.
        Bytes datagram(size_t(size(random)), uint8_t(i));
        ASSERT_EQ(
            sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(datagram.size()));
        sent.push_back(std::move(datagram));
        // Each datagram is awaited before the next is sent, so the order of arrival is certain and
        // a loss shows at the datagram concerned.
        pvtest::waitUntil([&] { return decodes() >= sent.size(); });
        ASSERT_EQ(decodes(), sent.size());
    }
    // One byte above the limit, the smallest size that has to be dropped.
    const Bytes oversized(QJUDPListenerHelper::kMaxDatagramBytes + 1, 0xEE);
    sendto(fd, oversized.data(), oversized.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Waiting for the drop counter proves that the datagram arrived and was judged; an unchanged
    // count of decodings could also mean that it was still on its way.
    pvtest::waitUntil([&] { return helper->dropCounts().oversized != 0; });
    close(fd);
    EXPECT_EQ(helper->dropCounts().oversized, 1u);
    onQueue([&] {
        // A failed ASSERT leaves just this lambda, so the cleanup after it still runs.
        ASSERT_EQ(links->decodes.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(links->decodes[i].payload, sent[i]);
    });
    pvsim::NetworkPath::reset();
    QJDaemonSettings::instance()->remove(QJUDPListenerHelper::kListenAddressSetting);
    pvtest::drain();
}

// The SMS road: the simulated telephony's SUPL push reaches the machine as the telephony service's
// notification, as its owner forwards it, and its body is decoded.
TEST_F(QJNilrSuplTests, AnSmsPushFromTheTelephonyServiceIsDecoded) {
    pvsim::Telephony::reset();
    QJPlatformInfo::resetCachesForTesting(52); // a watch with a cellular radio
    QJCommonSetRunLoop(PVRunLoop::main());
    QJTelephonyServiceAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("NilrSuplTestSilo"), vendor);
    // The client's callback is a plain function that cannot capture, so the fixture reaches it
    // through this context. It lives on the stack and has to outlast the client, which is reset
    // before the test returns.
    struct Forward {
        QJNilrSuplTests* test;
    } forward{this};
    auto client = QJTelephonyService_Type::Client::create(
        [](int, const QJTelephonyService_Type::Notification& n,
           const QJTelephonyService_Type::NotificationData& d, void* context) {
            auto* t = static_cast<Forward*>(context)->test;
            // The callback is not on the machine's queue; it hands the notification over and waits
            // until the machine has dealt with it.
            t->onQueue([&] { t->supl->onTelephonyNotification(n, d); });
        },
        &forward, universe);
    client->registerForNotification("kSuplInitPayloadNotification");
    // Lets the registration reach the service before the push is posted; a push posted earlier
    // could find no one registered.
    pvtest::drain();
    const uint8_t body[] = {0x00, 0x42, 0x02, 0x00};
    pvsim::Telephony::postSuplInit(1, PVData::create(body, sizeof body));
    pvtest::drain();
    size_t decodes = 0;
    Bytes payload;
    onQueue([&] {
        // Size and bytes are copied out on the queue and compared outside it. With no decoding the
        // payload stays empty, and `back()` is not called on an empty list.
        decodes = links->decodes.size();
        if (decodes)
            payload = links->decodes.back().payload;
    });
    EXPECT_EQ(decodes, 1u);
    EXPECT_EQ(payload, Bytes(body, body + sizeof body));
    // Taken down from the outside in: the client first, then the services it talks to, with a
    // drain after each so that work still under way ends while its objects exist.
    client.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    // Drops the platform chosen above, which would otherwise stay cached for later tests in the
    // same process.
    QJPlatformInfo::resetCachesForTesting();
}

TEST(QJNilrSuplNames, StatesEventsAndSlotUuids) {
    // States and events go by number into these names, so a value inserted in the middle of an
    // enumeration shows up here.
    EXPECT_STREQ(QJNilrSupl::stateToString(1), "Session");
    EXPECT_STREQ(QJNilrSupl::eventToString(18), "EcidRequestTimeout");
    EXPECT_STREQ(QJNilrSupl::eventToString(19), "Enter");
    // The slot number fills the last group, padded with zeros, so each slot has a stable
    // identifier that the network simulation can use as well.
    EXPECT_EQ(QJNilrSupl::subscriptionUuidForSlot(2), "00000000-0000-4000-8000-000000000002");
}

} // namespace

}  // namespace qj_nilr_supl_tests
