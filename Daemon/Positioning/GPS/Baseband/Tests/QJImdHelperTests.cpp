// The interference helper's band table and channel rules: the Bluetooth channels to avoid for an uplink.
#include "Daemon/Positioning/GPS/Baseband/QJImdHelper.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Holds copies of what one rule call returned, so it can be compared after the call's buffer and
// line pointer are gone.
struct Result {
    bool applied = false;
    std::vector<unsigned int> channels;
    std::string line;
};

Result uplink(float frequency, float bandwidth) {
    // Four elements longer than the rules may fill. Filling each byte with 0xEE makes an untouched
    // element read 0xEEEEEEEE, so a write past kMaxChannels shows up in the extra four.
    unsigned int buffer[QJImdHelper::kMaxChannels + 4];
    std::memset(buffer, 0xEE, sizeof buffer);
    // Starts negative so that a call which never stores a count fails the check below, even when
    // no rule applies.
    int count = -1;
    const char* line = nullptr;
    Result r;
    r.applied = QJImdHelper::channelsForUplink(frequency, bandwidth, buffer, count, &line);
    EXPECT_GE(count, 0);
    EXPECT_LE(count, QJImdHelper::kMaxChannels);
    // The EXPECT checks above record a failure without stopping, so the second bound is still
    // needed to keep a wrong count from reading past the part the rules may fill.
    for (int i = 0; i < count && i < QJImdHelper::kMaxChannels; ++i)
        r.channels.push_back(buffer[i]);
    // Nothing written past the buffer a rule may use.
    for (size_t i = QJImdHelper::kMaxChannels; i < std::size(buffer); ++i)
        EXPECT_EQ(buffer[i], 0xEEEEEEEEu);
    r.line = line ? line : "";
    return r;
}

} // namespace

TEST(ImdHelperRules, TheChannelsToAvoidForAnUplink) {
    using V = std::vector<unsigned int>;
    // The applied flag and the channel list are separate answers: 849.95/5 applies with an empty
    // list, while 851/10 does not apply at all. Frequency alone does not choose the rule either:
    // 836.5 with bandwidth 5 gives the 3G line and five adjacent channels, with 10 the LTE line
    // and every second channel from 5 to 15.
    struct Case {
        float frequency, bandwidth;
        bool applied;
        V channels;
        const char* line;
    } cases[] = {
        {836.0f, 5, true, {8, 9, 10, 11}, "IMD mitigation 3G Band 5"},
        {836.5f, 5, true, {8, 9, 10, 11, 12}, "IMD mitigation 3G Band 5"},
        {836.5f, 10, true, {5, 7, 9, 11, 13, 15}, "IMD mitigation LTE Band 5"},
        {829.0f, 10, true, {0, 2, 4, 6, 8}, "IMD mitigation LTE Band 5"},
        {897.3f, 5, true, {69, 70, 71, 72, 73}, "IMD: IMD mitigation 3G Band 8"},
        {905.5f, 5, true, {77}, "IMD: IMD mitigation 3G Band 8"},
        {902.5f, 5, true, {74, 75, 76, 77, 78}, "IMD: IMD mitigation 3G Band 8"},
        {819.0f, 1.25f, true, {16, 18, 20, 22, 24}, "IMD: IMD mitigation CDMA Band 10"},
        {851.0f, 15, true, {15, 19, 23, 27, 31}, "IMD mitigation LTE Band 20"},
        {851.0f, 10, false, {}, ""},
        {823.5f, 10, true, {1, 3}, "IMD mitigation LTE Band 18"},
        // Band 5's range, but past its 3G rule's own bounds: the row applies and gives nothing.
        {849.95f, 5, true, {}, "IMD mitigation 3G Band 5"},
        {700.0f, 10, false, {}, ""},
    };
    for (const auto& c : cases) {
        // Also names the row for the checks that run inside uplink(), which would otherwise fail
        // without saying which input was used.
        SCOPED_TRACE(std::to_string(c.frequency) + "/" + std::to_string(c.bandwidth));
        const Result r = uplink(c.frequency, c.bandwidth);
        EXPECT_EQ(r.applied, c.applied);
        EXPECT_EQ(r.channels, c.channels);
        EXPECT_EQ(r.line, c.line);
    }
}

TEST(ImdHelperRules, ThinningKeepsFivePositionsByTheListsLength) {
    using V = std::vector<unsigned int>;
    // The list is filled with 1 to 10, so each kept value is also its position counted from one.
    // Six entries lose only the last, seven keep 1, 3, 4, 5 and 7, and ten keep the odd positions,
    // which drops the tenth. Five entries pass unchanged.
    struct Case {
        int count;
        V kept;
    } cases[] = {{5, {1, 2, 3, 4, 5}}, {6, {1, 2, 3, 4, 5}}, {7, {1, 3, 4, 5, 7}},
                 {8, {1, 3, 5, 7, 8}}, {9, {1, 3, 5, 7, 9}}, {10, {1, 3, 5, 7, 9}}};
    for (const auto& c : cases) {
        unsigned int list[10];
        for (unsigned int i = 0; i < 10; ++i)
            list[i] = i + 1;
        // A copy, because thinChannelList shortens the count in place: for a row of 8 it goes in
        // as 8 and comes back as 5.
        int count = c.count;
        QJImdHelper::thinChannelList(list, count);
        EXPECT_EQ(V(list, list + count), c.kept) << c.count;
    }
}

TEST(ImdHelperRules, OutsideValuesNeverReachAConversionOrPastTheBuffer) {
    pvtest::LogCapture log;
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Not-a-number fails ordinary range comparisons, the infinities and 1e30 lie beyond any
    // integer channel, and zero and negative values are ordinary floats that no uplink has. Both
    // loops below use the list, so each value serves as frequency and as bandwidth.
    const float odd[] = {-1.0f, 0.0f, nan, inf, -inf, 1e30f, -1e30f, std::numeric_limits<float>::max()};
    for (float f : odd)
        for (float bw : odd) {
            // A row may apply with an empty list, or not apply at all; only an applied row with
            // channels fails. Each uplink() call also checks the count and the words behind the
            // buffer.
            EXPECT_FALSE(uplink(f, bw).applied && !uplink(f, bw).channels.empty()) << f << "/" << bw;
        }
    // Each rule called directly with such a value writes nothing.
    for (float f : odd) {
        unsigned int buffer[QJImdHelper::kMaxChannels];
        // The first rule has to store the zero itself, since the count starts at -1.
        int count = -1;
        QJImdHelper::band5Lut(f, buffer, count);
        EXPECT_EQ(count, 0);
        QJImdHelper::band5LTELut(f, buffer, count);
        EXPECT_EQ(count, 0);
        QJImdHelper::band8Lut(f, buffer, count);
        EXPECT_EQ(count, 0);
        QJImdHelper::bandClass10Lut(f, buffer, count);
        EXPECT_EQ(count, 0);
    }
    EXPECT_FALSE(QJImdHelper::isImd2(nan, 10));
    EXPECT_FALSE(QJImdHelper::isImd2(851, 0));
    EXPECT_TRUE(log.contains("uplinkFreq,"));

    // Arbitrary floats: at most ten channels, every one a Bluetooth channel (0 to 78; band 8 reaches 78 for
    // an uplink from 902.1 to 903.0 MHz).
    std::mt19937 random(127);
    // The frequencies span the bands of the table above, so many draws reach a rule instead of
    // being turned away. The fixed seed repeats the same inputs on each run of the same build.
    std::uniform_real_distribution<float> band(810.0f, 910.0f), width(0.0f, 25.0f);
    for (int i = 0; i < 4000; ++i) {
        float f = band(random), bw = width(random);
        // One input in four gets its frequency from 32 random bits, which can form a not-a-number,
        // an infinity, a denormal or a huge value that the distribution would not give. The
        // bandwidth stays between 0 and 25.
        if (i % 4 == 0) {
            uint32_t bits = uint32_t(random());
            std::memcpy(&f, &bits, sizeof f);
        }
        const Result r = uplink(f, bw);
        for (unsigned int channel : r.channels)
            EXPECT_LE(channel, 78u) << f << "/" << bw;
    }
}

// --- the helper object ------------------------------------------------------------------------------------

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/ImdHelperRules.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/LockHoldScope.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/Bluetooth/QJBluetoothServiceProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <mutex>

namespace {

using Channels = std::vector<unsigned int>;
constexpr QJPlatformInfo::Hardware kBluetoothImdHardware = 80; // families 5 to 8
constexpr QJPlatformInfo::Hardware kCellularImdHardware = 87;  // the same, with a cellular radio

// What reached the Bluetooth service: "set:" with the channels, or "clear".
struct BluetoothJournal {
    // Guards calls, which the service's requests append to while a test takes them from its own
    // thread.
    std::mutex mutex;
    std::vector<std::string> calls;
    // One journal for the process, because the tests hold no pointer to the service object that
    // records into it. The fixture therefore empties it before and after each test.
    static BluetoothJournal& shared() {
        static BluetoothJournal journal;
        return journal;
    }
    // Returns the calls since the last take and leaves the journal empty. The drain has to come
    // before the lock: add() needs the same mutex, so requests still under way could not finish
    // while it is held.
    std::vector<std::string> take() {
        pvtest::drain();
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(calls, {});
    }
    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
};

// Used by the recording service and by the expectations alike, so both sides format a list the
// same way: 8 and 9 give "set:8,9", and an empty list gives "set:".
std::string setCall(const Channels& channels) {
    std::string text = "set:";
    for (size_t i = 0; i < channels.size(); ++i)
        text += (i ? "," : "") + std::to_string(channels[i]);
    return text;
}

// A notifier that posts nothing: the helper's registrations find it, the tests hand notifications over
// directly.
class SilentBluetoothNotifier : public QJBluetoothService_Type::Notifier {
public:
    using QJBluetoothService_Type::Notifier::Notifier;
    std::string notificationName(QJBluetoothService_Type::Notification n) override { return std::to_string(n); }
    bool registerForNotificationInternal(QJBluetoothService_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJBluetoothService_Type::Notification) override { return true; }
};

// The Bluetooth service under its name, recording the requests.
class RecordingBluetooth : public QJNotifierServiceAdapter, public virtual QJBluetoothServiceProtocol {
public:
    RecordingBluetooth()
        : QJNotifierServiceAdapter(&QJBluetoothServiceProtocol::protocolDescriptor(),
                                   &QJBluetoothServiceClientProtocol::protocolDescriptor()) {}
    // Hands this object's reference to a block on the service's silo, so that it is given up there
    // and not on whichever thread destroys the service.
    ~RecordingBluetooth() override {
        if (fNotifier)
            getSilo()->async([notifier = std::move(fNotifier)] {});
    }
    void beginService() override {
        // The adapter is given a plain pointer, so fNotifier has to keep the notifier alive for as
        // long as the adapter may use it. endService only shuts it down; the reference is kept
        // until the destructor.
        fNotifier = std::make_shared<SilentBluetoothNotifier>(QJBluetoothService_Type::kServiceName, universe());
        setAdaptedNotifier(fNotifier.get());
    }
    void endService() override {
        if (fNotifier)
            fNotifier->shutdown();
    }
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("test.bluetooth");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void setAFHChannelAvoidance(PVDataRef data) override {
        // The request carries packed 32-bit channel numbers: 20 bytes give five channels. Null
        // data counts as an empty list, and the copy is skipped for an empty one, whose data() may
        // be null.
        Channels channels(data ? data->length() / sizeof(uint32_t) : 0);
        if (!channels.empty())
            std::memcpy(channels.data(), data->bytes(), channels.size() * sizeof(uint32_t));
        BluetoothJournal::shared().add(setCall(channels));
    }
    void clearAFHSettings() override { BluetoothJournal::shared().add("clear"); }
    void scan() override {}
    void fetchHasConnectedDevicesWithReply(QJReply<void(bool)> reply) override {
        if (reply)
            reply(false);
    }
    bool syncgetHasConnectedDevices() override { return false; }

private:
    std::shared_ptr<SilentBluetoothNotifier> fNotifier;
};

// The Wi-Fi service's answers as the test sets them.
class TestImdHelper : public QJImdHelper {
public:
    using QJImdHelper::QJImdHelper;
    // Setting these tells the helper nothing by itself; it sees the new answer when it next asks.
    // The tests therefore follow a change with a session, Wi-Fi or hosted-clients event.
    QJWifiService_Type::AssociationState associated;
    QJWifiService_Type::OptionalHostedNetwork hosted;

protected:
    QJWifiService_Type::AssociationState associatedNetwork() override { return associated; }
    QJWifiService_Type::OptionalHostedNetwork hostedNetwork() override { return hosted; }
};

// One call of a controller action, compared as a whole. Without a link the helper passes
// associated as false and the channel as -1.
struct ActionCall {
    bool associated;
    int32_t channel;
    bool afhApplied;
    bool operator==(const ActionCall&) const = default;
};

class ImdHelperTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{800000000.0};
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    // Members are initialised in the order of declaration, so the silo and the vendor must stay
    // above the universe that is built from them.
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.imd");
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<TestImdHelper> helper;
    // Services taken out of the vendor so that they cannot feed the helper. A derived fixture that
    // wants one of them for real changes the list before calling this SetUp.
    std::vector<const char*> retired{"QJWifiService", "QJTelephonyService", "QJDaemonStatus"};
    std::vector<ActionCall> actions;
    // What the registered action returns. Anything but zero makes the helper log that the action
    // failed.
    int32_t answer = 0;
    // Only its address matters: it is the key under which the action is registered and later
    // removed.
    int context = 0;

    void SetUp() override {
        // Has to be in place before a test builds its helper. A test for other hardware sets its
        // own value after this and before make().
        QJPlatformInfo::resetCachesForTesting(kBluetoothImdHardware);
        static std::once_flag once;
        // The registration holds for the whole process while SetUp runs for each test, hence the
        // once flag.
        std::call_once(once, [] { QJRegisterServiceClass<RecordingBluetooth>("QJBluetoothService"); });
        // The inputs come from the tests alone.
        for (const char* name : retired)
            vendor->retireServiceWithName(name);
        BluetoothJournal::shared().take();
    }
    void TearDown() override {
        // The helper goes first, while the services and the universe it uses still exist. Its last
        // requests are then drained and dropped from the journal, so the next test starts with
        // none.
        destroy();
        vendor->retireAllServices();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        BluetoothJournal::shared().take();
    }
    // Runs the work on the helper's silo and waits for it, so callers may capture locals by
    // reference. The drain afterwards lets work that the call queued elsewhere finish before the
    // test looks at the results.
    template <class F> void onSilo(F&& f) {
        silo->sync([&] { f(); });
        pvtest::drain();
    }
    // Can be called twice: without a helper it only clears the recorded actions. This lets a test
    // destroy its helper per row and still go through TearDown.
    void destroy() {
        onSilo([&] {
            if (helper) {
                // Removing the last action unregisters the helper and clears a programmed map, so
                // a "clear" may reach the journal here.
                helper->SetControllerAction(&context, nullptr);
                helper->shutdown();
            }
            helper.reset();
        });
        actions.clear();
    }
    void make(bool withAction = true) {
        onSilo([&] {
            helper = std::make_unique<TestImdHelper>(universe);
            // The action captures the fixture, so it must be removed before the fixture goes,
            // which destroy() sees to.
            if (withAction)
                helper->SetControllerAction(&context, [this](void* c, bool associated, int32_t channel, bool afh) {
                    EXPECT_EQ(c, &context);
                    actions.push_back({associated, channel, afh});
                    return answer;
                });
        });
    }
    // Builds the report in hertz, as the helper expects it: 836.5 becomes 8.365e8. With complete
    // set to false the bandwidth key is left out, while the valid flag may still say true.
    void uplink(double mhz, double bwMhz, bool valid = true, bool complete = true) {
        auto info = PVMutableDictionary::create();
        info->setValue(QJTelephonyService_Type::kUplinkFreqBwValid, PVBoolean::create(valid));
        info->setValue(QJTelephonyService_Type::kUplinkFreqKey, PVNumber::createDouble(mhz * 1e6));
        if (complete)
            info->setValue(QJTelephonyService_Type::kUplinkBwKey, PVNumber::createDouble(bwMhz * 1e6));
        onSilo([&] {
            helper->onTelephonyNotification(
                0, QJTelephonyService_Type::Notification(QJTelephonyService_Type::kUplinkFreqBwNotification),
                QJTelephonyService_Type::NotificationData(info));
        });
    }
    void telephony(const char* name) {
        onSilo([&] {
            helper->onTelephonyNotification(0, QJTelephonyService_Type::Notification(name), {});
        });
    }
    void session(int32_t state) {
        onSilo([&] { helper->periodicLocation(state); });
    }
    void emergency(int32_t state) {
        onSilo([&] { helper->handleEmergencyStateChange(state); });
    }
    void bluetooth(int32_t n) {
        onSilo([&] { helper->onBluetoothNotification(0, n, {}); });
    }
    // The client count, not the hosted network itself, is what this notification carries; the
    // network comes from the helper's own question to the Wi-Fi service.
    void hostedClients(int32_t count) {
        QJDaemonStatus_Type::NotificationData data;
        data.value = count;
        onSilo([&] {
            helper->onDaemonStatusNotification(0, QJDaemonStatus_Type::kNotificationWirelessModem, data);
        });
    }
    void wifi(QJWifiService_Type::Notification n) {
        onSilo([&] { helper->onWifiNotification(0, n, {}); });
    }
    static std::vector<std::string> sent() { return BluetoothJournal::shared().take(); }
};

TEST_F(ImdHelperTest, TheUplinkDuringASessionProgramsItsChannels) {
    struct Case {
        double mhz, bw;
        Channels channels; // empty: nothing programmed
    } cases[] = {
        {836.0, 5, {8, 9, 10, 11}},           {836.5, 5, {8, 9, 10, 11, 12}},
        {836.5, 10, {5, 7, 9, 11, 13, 15}},   {829.0, 10, {0, 2, 4, 6, 8}},
        {897.3, 5, {69, 70, 71, 72, 73}},     {905.5, 5, {77}},
        {819.0, 1.25, {16, 18, 20, 22, 24}},  {851.0, 15, {15, 19, 23, 27, 31}},
        {851.0, 10, {}},                      {823.5, 10, {1, 3}},
        {849.95, 5, {}}, // band 5, beyond its 3G rule's own bounds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mhz) + "/" + std::to_string(c.bw));
        make();
        session(1);
        // Drops what building the helper and starting the session caused, so the checks below see
        // the uplink's effect alone.
        sent();
        log.clear();
        uplink(c.mhz, c.bw);
        EXPECT_EQ(helper->afhList(), std::vector<uint32_t>(c.channels.begin(), c.channels.end()));
        EXPECT_EQ(helper->afhApplied(), !c.channels.empty());
        if (c.channels.empty())
            EXPECT_TRUE(sent().empty());
        else
            EXPECT_EQ(sent(), std::vector<std::string>{setCall(c.channels)});
        // An exact comparison works because both sides come from the same double literal.
        if (c.mhz == 849.95) {
            EXPECT_TRUE(log.contains("#Warning IMD: Unexpected to get here."));
        }
        if (c.bw == 10 && c.mhz == 851.0) {
            EXPECT_TRUE(log.contains("IMD: IMD not jammed."));
        }
        // Each row gets a fresh helper, since an unchanged list would not be sent again.
        // Destroying one with a programmed map sends a "clear", which the next line discards.
        destroy();
        sent();
    }
}

TEST_F(ImdHelperTest, OnlyAChangedListIsSentAndAnOutOfBandUplinkClears) {
    make();
    session(1);
    uplink(836.5, 5);
    uplink(836.5, 5);
    // The third evaluation of the same uplink. Only the first found a list differing from the
    // programmed one, so the journal holds a single request.
    telephony("kYVCellMonitorUpdateNotification"); // re-evaluated, same list
    EXPECT_EQ(sent(), std::vector<std::string>{setCall({8, 9, 10, 11, 12})});
    uplink(836.0, 5);
    EXPECT_EQ(sent(), std::vector<std::string>{setCall({8, 9, 10, 11})});
    // An invalid or incomplete report keeps the last map.
    uplink(700, 5, false);
    // Marked valid but lacking its bandwidth. The uplink ends up invalid, yet the programmed map
    // stays; only a complete report outside the bands, as the next one, clears it.
    uplink(700, 5, true, false);
    EXPECT_TRUE(log.contains("#error,IMD: cannot get uplink freq/bw from notification"));
    EXPECT_FALSE(helper->isUplinkValid());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(helper->afhApplied());
    uplink(700, 5);
    EXPECT_EQ(sent(), std::vector<std::string>{"clear"});
    uplink(701, 5); // already clear: nothing more
    EXPECT_TRUE(sent().empty());
    // The getters return the last complete report in megahertz, even though it matched no band.
    float f = 0, bw = 0;
    helper->getUplinkFrequency(f);
    helper->getUplinkBandwidth(bw);
    EXPECT_FLOAT_EQ(f, 701.0f);
    EXPECT_FLOAT_EQ(bw, 5.0f);
}

TEST_F(ImdHelperTest, StoppingTheSessionClearsWithoutCallingTheActions) {
    make();
    session(1);
    uplink(836.5, 5);
    ASSERT_FALSE(actions.empty());
    EXPECT_EQ(actions.back(), (ActionCall{false, -1, true}));
    // Stopping the session must leave this number unchanged, although it does send a "clear".
    const size_t called = actions.size();
    sent();
    session(0);
    EXPECT_EQ(sent(), std::vector<std::string>{"clear"});
    EXPECT_FALSE(helper->afhApplied());
    EXPECT_EQ(actions.size(), called);
    // A value other than 0 and 1 stores nothing and still re-evaluates.
    session(1);
    uplink(836.5, 5);
    bluetooth(QJBluetoothService_Type::kNotificationDeviceDisconnected);
    sent();
    // The disconnection emptied the map but kept the stored uplink and the session state 1.
    // Evaluating them again therefore sends the same list a second time.
    session(7);
    EXPECT_EQ(helper->periodicLocationState(), 1);
    EXPECT_EQ(sent(), std::vector<std::string>{setCall({8, 9, 10, 11, 12})});
}

TEST_F(ImdHelperTest, ABluetoothDisconnectionClearsUntilTheNextReport) {
    make();
    session(1);
    uplink(897.3, 5);
    sent();
    bluetooth(QJBluetoothService_Type::kNotificationDeviceDisconnected);
    EXPECT_EQ(sent(), std::vector<std::string>{"clear"});
    bluetooth(QJBluetoothService_Type::kNotificationDeviceConnected);
    EXPECT_EQ(sent(), std::vector<std::string>{setCall({69, 70, 71, 72, 73})});
    bluetooth(QJBluetoothService_Type::kNotificationDeviceDisconnected);
    // The notification carries no uplink data; it only makes the helper evaluate the stored one
    // again. Nothing was taken since the disconnection, so the journal holds the "clear" and the
    // new list in that order.
    telephony("kYVCallStatusChangeNotification");
    EXPECT_EQ(sent(), (std::vector<std::string>{"clear", setCall({69, 70, 71, 72, 73})}));
}

TEST_F(ImdHelperTest, OnlyCellularEmergencyStatesCountAsACall) {
    make();
    uplink(836.5, 5); // stored, no session: nothing programmed
    EXPECT_TRUE(sent().empty());
    struct Case {
        int32_t state;
        bool call;
    } cases[] = {{1, true}, {2, true}, {3, true}, {4, false}, {5, false}, {6, true},
                 {7, true}, {8, true}, {9, false}, {10, true}, {0, false}, {11, false}, {-3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // The uplink stored before the loop is enough: entering a call state programs the map with
        // no new report.
        emergency(c.state);
        EXPECT_EQ(helper->isInEmergencyCall(), c.call);
        EXPECT_EQ(helper->afhApplied(), c.call);
        // Ends the call so that the next row starts with a cleared map, and its "clear" is thrown
        // away.
        emergency(0);
        sent();
    }
    // The emergency call programs the map but calls no action (they run only with the session).
    EXPECT_TRUE(actions.empty());
}

TEST_F(ImdHelperTest, TheHostedNetworkIsTheLinkWhileItHasClients) {
    make();
    helper->associated = QJWifiService_Type::AccessPoint{QJMacAddress::parse("00:11:22:33:44:55"), "home", -50, 1, 6};
    session(1);
    ASSERT_TRUE(helper->wifiLink());
    EXPECT_TRUE(helper->wifiLink()->hasMac);
    EXPECT_EQ(actions.back(), (ActionCall{true, 6, false}));
    // From here both links exist. With two clients the hosted network's channel 11 replaces the
    // access point's 6, and the link no longer has a MAC address.
    helper->hosted = QJWifiService_Type::HostedNetwork{"shared", 2, 11, 0.5};
    log.clear();
    hostedClients(2);
    EXPECT_TRUE(helper->isHosted());
    ASSERT_TRUE(helper->wifiLink());
    EXPECT_FALSE(helper->wifiLink()->hasMac);
    EXPECT_TRUE(log.contains("IMD: hosted,1,associated,1,mac,"));
    EXPECT_EQ(actions.back(), (ActionCall{true, 11, false}));
    // The hosted network is still set, but without clients it does not count, so the link falls
    // back to the access point on channel 6.
    hostedClients(0);
    EXPECT_FALSE(helper->isHosted());
    EXPECT_EQ(actions.back(), (ActionCall{true, 6, false}));
    // An access point reported without a channel is no link; nothing stops.
    helper->associated->fChannel = 0;
    wifi(QJWifiService_Type::kNotificationLinkStatus);
    EXPECT_FALSE(helper->wifiLink());
    EXPECT_EQ(actions.back(), (ActionCall{false, -1, false}));
    helper->associated.reset();
    wifi(QJWifiService_Type::kNotificationRoam);
    EXPECT_EQ(actions.back(), (ActionCall{false, -1, false}));
    wifi(QJWifiService_Type::kNotificationScan);
    EXPECT_TRUE(log.contains("IMD: unhandled wifi notification [3] "));
}

TEST_F(ImdHelperTest, ActionsFollowTheirContextsAndTheLastOneUnregisters) {
    make();
    EXPECT_TRUE(helper->isRegisteredForTelephony());
    session(1);
    uplink(836.5, 5);
    answer = 5;
    int other = 0;
    int calledOther = 0;
    onSilo([&] {
        // The comma expression counts the call and returns 0, meaning success. The captured locals
        // stay valid because this action is removed before the test ends.
        helper->SetControllerAction(&other, [&](void*, bool, int32_t, bool) { return ++calledOther, 0; });
    });
    EXPECT_EQ(helper->numberOfActions(), 2u);
    telephony("kYVCallStatusChangeNotification");
    // Exactly one call, from the notification: registering an action does not run it.
    EXPECT_EQ(calledOther, 1);
    EXPECT_TRUE(log.contains("#Warning IMD: action failed with error [5] "));
    onSilo([&] { helper->SetControllerAction(&other, nullptr); });
    // The second removal finds nothing under this context. It logs that and leaves the other
    // action registered.
    onSilo([&] { helper->SetControllerAction(&other, nullptr); });
    EXPECT_TRUE(log.contains("IMD: no associated action for context ["));
    sent();
    // Removing the last action stops the notifications and clears the map.
    onSilo([&] { helper->SetControllerAction(&context, nullptr); });
    EXPECT_FALSE(helper->isRegisteredForTelephony());
    EXPECT_EQ(sent(), std::vector<std::string>{"clear"});
    // Without the registrations the uplink programs nothing.
    uplink(836.0, 5);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ImdHelperTest, WithoutBluetoothImdMonitoringNothingIsProgrammed) {
    QJPlatformInfo::resetCachesForTesting(108);
    make();
    EXPECT_FALSE(helper->isBluetoothImdMonitoringEnabled());
    session(1);
    uplink(836.5, 5);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(actions.empty()); // the Wi-Fi link still reaches the actions
}

// The helper's state is guarded by the daemon's named recursive mutex, with its hold-time warning: named
// by the owner, or "ImdHelper".
TEST_F(ImdHelperTest, ItsStateIsGuardedByANamedRecursiveMutexWithTheHoldTimeWarning) {
    for (const char* name : {static_cast<const char*>(nullptr), "MerlinImd"}) {
        pvtest::LogCapture warnings{{.subsystem = "com.veltrix.vantaged.Legacy", .category = "Generic_deprecated"}};
        onSilo([&] {
            helper = std::make_unique<TestImdHelper>(universe, name);
            // Declared after the helper is built, so the scope covers only the periodicLocation
            // call, which takes the lock.
            pvtest::LockHoldScope slowLocks;
            helper->periodicLocation(1);
        });
        const std::string expected = std::string("#Warning TIMEOUT: Held lock '") + (name ? name : "ImdHelper") + "'";
        EXPECT_TRUE(warnings.contains(expected)) << expected;
        onSilo([&] { EXPECT_EQ(helper->periodicLocationState(), 1); });
        destroy();
    }
}

// The seam to the telephony service: the radio module's uplink report, published by the real service to
// the helper's own registration, programs the Bluetooth map, and a report out of band clears it.
class ImdHelperTelephonyTest : public ImdHelperTest {
protected:
    void SetUp() override {
        // Has to be set before the base SetUp, which retires the names in this list. The telephony
        // service is left out because this fixture needs the real one.
        retired = {"QJWifiService", "QJDaemonStatus"};
        ImdHelperTest::SetUp();
        // Bluetooth IMD monitoring and a cellular radio.
        QJPlatformInfo::resetCachesForTesting(kCellularImdHardware);
        pvsim::Telephony::reset();
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
    }
    void TearDown() override {
        // The helper and the services go before the simulated telephony they listen to is reset.
        ImdHelperTest::TearDown();
        pvsim::Telephony::reset();
    }
    static void radioUplink(double hz, double bwHz) {
        auto info = PVMutableDictionary::create();
        info->setValue(kYVRadioModuleUplinkFrequencyValue, PVNumber::createDouble(hz));
        info->setValue(kYVRadioModuleUplinkBandwidthValue, PVNumber::createDouble(bwHz));
        pvsim::Telephony::postServerNotification(kYVRadioModuleUplinkChangedNotification, info);
    }
    // The service posts to the helper's silo from its own queue: wait, with a deadline, for what reached
    // the Bluetooth service.
    std::vector<std::string> waitForSent(size_t count) {
        // Collects across polls, because each sent() empties the journal. If the deadline passes,
        // the shorter list is returned and the caller's comparison shows what was missing.
        std::vector<std::string> got;
        pvtest::waitUntil([&] {
            for (auto& call : sent())
                got.push_back(std::move(call));
            return got.size() >= count;
        });
        return got;
    }
};

TEST_F(ImdHelperTelephonyTest, TheServicesUplinkReportReachesTheBluetoothMap) {
    make();
    session(1);
    pvtest::drain();
    radioUplink(836.5e6, 5e6);
    EXPECT_EQ(waitForSent(1), (std::vector<std::string>{setCall({8, 9, 10, 11, 12})}));
    onSilo([&] { EXPECT_TRUE(helper->isUplinkValid()); });
    radioUplink(870.0e6, 5e6); // in no band: the map is cleared
    EXPECT_EQ(waitForSent(1), (std::vector<std::string>{"clear"}));
}

// Converting a double beyond the float range is undefined in C++, so hzToMhz has to yield the
// infinities itself: 1e300 Hz is 1e294 MHz, far above the largest float of about 3.4e38.
// Not-a-number is tested with isnan because it never equals itself.
TEST(ImdHelperInput, UplinkValuesBeyondTheFloatRangeMatchNoBand) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(QJImdHelper::hzToMhz(836.5e6), 836.5f);
    EXPECT_EQ(QJImdHelper::hzToMhz(1e300), inf);
    EXPECT_EQ(QJImdHelper::hzToMhz(-1e300), -inf);
    EXPECT_TRUE(std::isnan(QJImdHelper::hzToMhz(std::numeric_limits<double>::quiet_NaN())));
}

TEST(ImdHelperInput, RandomReportsKeepTheRules) {
    std::mt19937 random(1270);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 0 to 199 bytes, so empty and cut-off reports occur too. The check
        // returns null when the rules hold and otherwise a text naming the broken one.
        bytes.resize(random() % 200);
        for (auto& b : bytes)
            b = uint8_t(random());
        const char* broken = imdrules::check(bytes.data(), bytes.size());
        EXPECT_EQ(broken, nullptr) << (broken ? broken : "");
    }
}

} // namespace
