// The sedentary timer on the main silo and the virtual clock, with the simulated SPU: arming and its
// refusals (the 16-bit checks included), the in-vehicle reminder, fitness tracking off, delivery to
// clients and the wake notification without them.
#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALSedentaryAlarm.h"
#include "External/ActivityLogger/Tests/QJActivityLoggerDouble.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>

namespace {

using Type = QJSedentaryTimerNotifier_Type;
namespace sim = pvsim::Coprocessor;

class SedentaryTimer : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fSPU = std::make_unique<QJSimulatedSPU>();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        fNotifier = std::make_shared<QJSedentaryTimerNotifier>(fUniverse);
        fNotifier->onFitnessTrackingNotification(0, true);
    }
    void TearDown() override {
        fClient.reset();
        fNotifier.reset();
        pvtest::drain();
        fSPU.reset();
        SqliteTest::TearDown();
    }
    uint32_t start(double period, double reminder, double startOffset) {
        return fNotifier->startTimer(
            "client", PVDictionary::create(
                          {{"JXSedentaryTimerStartTimeKey",
                            PVNumber::createDouble(PVAbsoluteTimeGetCurrent() + startOffset)},
                           {"JXSedentaryTimerPeriodIntervalKey", PVNumber::createDouble(period)},
                           {"JXSedentaryTimerReminderIntervalKey", PVNumber::createDouble(reminder)}}));
    }
    std::vector<QJSedentaryAlarmData> stored() {
        std::vector<QJSedentaryAlarmData> out;
        fNotifier->getSedentaryAlarmData(out, 0);
        return out;
    }
    void alarm(int32_t type, bool didWake = false) {
        clock.advance(1);
        const double now = PVAbsoluteTimeGetCurrent();
        fNotifier->onSedentaryAlarm(now - 3600, now, type, didWake);
        pvtest::drain();
    }
    // A client of the notifier registered for its alarms, without waiting for anything.
    void register_() {
        fClient = std::make_unique<Type::Client>(
            *fNotifier,
            [](int, const int32_t&, const Type::NotificationData& data, void* context) {
                static_cast<SedentaryTimer*>(context)->fDeliveries.push_back(data.alarms);
            },
            this, fUniverse);
        fClient->registerForNotification(Type::kNotificationAlarms);
    }
    void listen() {
        register_();
        pvtest::drain();
    }

    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSimulatedSPU> fSPU;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJSedentaryTimerNotifier> fNotifier;
    std::unique_ptr<Type::Client> fClient;
    std::vector<std::vector<QJSedentaryAlarmData>> fDeliveries;
};

TEST_F(SedentaryTimer, ArmingAndItsRefusals) {
    struct Case {
        const char* what;
        double period, reminder, offset;
        uint32_t code;
    };
    const Case cases[] = {
        {"reminder equal to the period", 3600, 3600, 100, 107},
        {"start a period away", 3600, 3000, 3600, 107},
        {"period beyond 16 bits (would arm 100 s)", 65636, 50, 10, 107},
        {"negative period", -3600, 100, 10, 107},
        {"zero period", 0, 0, 0, 107},
        {"negative reminder", 3600, -1, 10, 107},
        {"reminder beyond 16 bits", 3600, 70000, 10, 107},
        {"offset beyond 16 bits signed", 60000, 100, -40000, 107},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log;
        EXPECT_EQ(start(c.period, c.reminder, c.offset), c.code) << c.what;
        EXPECT_FALSE(fNotifier->isTimerArmed()) << c.what;
        // The start line shows the request as the command's 16-bit fields would hold it (the client's
        // name is private).
        const std::string line = "SedentaryAlarm,START,client,<private>,offset," +
                                 std::to_string(int(int16_t(int64_t(c.offset)))) + ",period," +
                                 std::to_string(int(uint16_t(int64_t(c.period)))) + ",reminder," +
                                 std::to_string(int(uint16_t(int64_t(c.reminder)))) + ",autoReschedule,0";
        EXPECT_TRUE(log.contains(line)) << c.what << ": " << line;
    }
    EXPECT_TRUE(sim::commandsWithId(0x0D).empty());
    EXPECT_EQ(start(3600, 3000, 100), 100u);
    EXPECT_TRUE(fNotifier->isTimerArmed());
    auto commands = sim::commandsWithId(0x0D);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0],
              (std::vector<uint8_t>{0x0D, 100, 0, 0x10, 0x0E, 0xB8, 0x0B, 0, 90, 0, 60, 0, 50, 20}));
    EXPECT_EQ(start(3600, 3000, 100), 108u); // already armed
    EXPECT_EQ(fNotifier->stopTimer("client"), 100u);
    EXPECT_FALSE(fNotifier->isTimerArmed());
    // A reminder of 0 and a start now or just past are accepted.
    EXPECT_EQ(start(3600, 0, 0), 100u);
    fNotifier->stopTimer("client");
    EXPECT_EQ(start(3600, 10, -10), 100u);
    fNotifier->stopTimer("client");
    fNotifier->onFitnessTrackingNotification(1, false);
    EXPECT_EQ(start(3600, 3000, 100), 109u);
}

TEST_F(SedentaryTimer, VehicleReminderAndFitnessTrackingOff) {
    const double now = PVAbsoluteTimeGetCurrent();
    fNotifier->onMotionStateObservation({now - 100, 0, 1});
    alarm(0);
    fNotifier->onMotionStateObservation({now - 400, 0, 1});
    alarm(0);
    alarm(5); // ignored
    auto records = stored();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].alarmType, 4);
    EXPECT_EQ(records[1].alarmType, 0);
    // Fitness tracking off: the timer is disarmed and nothing is stored.
    EXPECT_EQ(start(3600, 3000, 100), 100u);
    fNotifier->onFitnessTrackingNotification(1, false);
    alarm(1);
    EXPECT_FALSE(fNotifier->isTimerArmed());
    EXPECT_EQ(stored().size(), 2u);
}

TEST_F(SedentaryTimer, AlarmsStoredWithoutClientsReachTheNextInOneNotification) {
    auto queue = PVDispatchQueue::createSerial("SedentaryWake");
    int woken = 0;
    auto token = PVNotify::observe(Type::kWakeNotification, queue, [&](PVNotifyToken) { ++woken; });
    alarm(0, false);
    alarm(2, true);
    pvtest::drain();
    EXPECT_EQ(woken, 1); // only the one that woke the device
    listen();
    ASSERT_EQ(fDeliveries.size(), 1u);
    EXPECT_EQ(fDeliveries[0].size(), 2u);
    // With a client each alarm is delivered at once, and no wake notification is posted.
    alarm(3, true);
    pvtest::drain();
    ASSERT_EQ(fDeliveries.size(), 2u);
    EXPECT_EQ(fDeliveries[1].size(), 1u);
    EXPECT_EQ(fDeliveries[1][0].alarmType, 3);
    EXPECT_EQ(woken, 1);
    PVNotify::cancel(token);
}

// Alarms of different kinds start at different distances before they fire, so the one that starts last
// need not be the one that fired last: what was handed over once is not handed over again.
TEST_F(SedentaryTimer, AnAlarmDeliveredAtRegistrationIsNotDeliveredAgain) {
    struct Fired {
        double startBeforeFiring;
        int32_t type;
    };
    for (const Fired& f : {Fired{100, 2}, Fired{4000, 0}}) {
        clock.advance(10);
        const double now = PVAbsoluteTimeGetCurrent();
        fNotifier->onSedentaryAlarm(now - f.startBeforeFiring, now, f.type, false);
        pvtest::drain();
    }
    ASSERT_EQ(stored().size(), 2u);
    listen();
    ASSERT_EQ(fDeliveries.size(), 1u);
    EXPECT_EQ(fDeliveries[0].size(), 2u);
    fClient.reset(); // the last client leaves
    pvtest::drain();
    listen();
    EXPECT_EQ(fDeliveries.size(), 1u);
    // Delivered as it is stored: one that fired earlier than the one before it (kept back while the
    // database was closed) does not make the next registration hand the later one over again.
    const double now = PVAbsoluteTimeGetCurrent();
    fNotifier->onSedentaryAlarm(now - 50, now, 0, false);
    pvtest::drain();
    fNotifier->onSedentaryAlarm(now - 40, now - 30, 1, false);
    pvtest::drain();
    ASSERT_EQ(fDeliveries.size(), 3u);
    fClient.reset();
    pvtest::drain();
    listen();
    EXPECT_EQ(fDeliveries.size(), 3u);
}

// The coprocessor's alarm and a client's registration both come to the silo as work: a registration
// queued behind the alarm runs before the stored record's own delivery, and its flush already hands the
// record over.
TEST_F(SedentaryTimer, ARegistrationBetweenAnAlarmAndItsStoringDeliversTheAlarmOnce) {
    clock.advance(10);
    const double now = PVAbsoluteTimeGetCurrent();
    auto silo = fUniverse->silo();
    silo->async([this, now] { fNotifier->onSedentaryAlarm(now - 3600, now, 0, true); });
    register_(); // the registration's own hop to the silo is queued behind the alarm
    pvtest::drain();
    size_t delivered = 0;
    for (const auto& d : fDeliveries)
        delivered += d.size();
    EXPECT_EQ(delivered, 1u);
    // Later alarms still reach the client.
    alarm(1);
    ASSERT_EQ(fDeliveries.size(), 2u);
    EXPECT_EQ(fDeliveries.back().size(), 1u);
    EXPECT_EQ(fDeliveries.back()[0].alarmType, 1);
}

TEST_F(SedentaryTimer, TheSevenDayExpiryRunsEveryDay) {
    pvtest::LogCapture log;
    alarm(0); // stored now (the first alarm's own pass expires nothing)
    ASSERT_EQ(stored().size(), 1u);
    // The history's records carry no interval, so the rules expect none to stay: a kept one is noticed.
    EXPECT_TRUE(log.contains("#Warning Number of records after aggregation is 1 and it greatly exceeds the "
                             "number of records estimated to be needed 0"));
    clock.advance(6 * 86400);
    pvtest::drain();
    EXPECT_EQ(stored().size(), 1u); // not seven days old yet
    clock.advance(2 * 86400);
    pvtest::drain();
    EXPECT_TRUE(stored().empty()); // expired by a later day's pass
}

TEST_F(SedentaryTimer, AStartBeforeTheFitnessTrackingStateHasArrivedIsAnsweredFromTheService) {
    QJFitnessTrackingNotifierRegisterService();
    struct Case {
        bool tracking;
        uint32_t code;
    };
    for (const Case& c : {Case{true, 100}, Case{false, 109}}) {
        ASSERT_TRUE(PVPreferences::setValue("EnableFitnessTracking", PVBoolean::create(c.tracking),
                                            "com.veltrix.privacy", "mobile"));
        auto vendor = QJServiceVendor::create();
        auto universe = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), vendor);
        auto notifier = std::make_shared<QJSedentaryTimerNotifier>(universe, true);
        // Not drained: the registration's first notification has not come back to this silo yet.
        const double now = PVAbsoluteTimeGetCurrent();
        EXPECT_EQ(notifier->startTimer(
                      "client", PVDictionary::create(
                                    {{"JXSedentaryTimerStartTimeKey", PVNumber::createDouble(now + 100)},
                                     {"JXSedentaryTimerPeriodIntervalKey", PVNumber::createDouble(3600)},
                                     {"JXSedentaryTimerReminderIntervalKey", PVNumber::createDouble(3000)}})),
                  c.code)
            << c.tracking;
        EXPECT_EQ(notifier->isTimerArmed(), c.tracking);
        pvtest::drain();
        notifier.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
    }
    PVPreferences::setValue("EnableFitnessTracking", nullptr, "com.veltrix.privacy", "mobile");
}

TEST_F(SedentaryTimer, TheCoprocessorsReportBecomesARecord) {
    std::vector<uint8_t> report = sim::Encoder::blank(20);
    const int16_t startOffset = -60;
    report[1] = uint8_t(startOffset & 0xFF);
    report[2] = uint8_t((startOffset >> 8) & 0xFF);
    report[3] = 2; // reset
    report[4] = 1; // woke the device
    sim::postReport(report);
    pvtest::drain();
    auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].alarmType, 2);
    EXPECT_TRUE(records[0].didWake);
    EXPECT_NEAR(records[0].firedTime - records[0].startTime, 60, 1e-6);
}

// Each stored alarm goes to the activity log as one entry stamped with the alarm's start: the alarm's
// firing time, kind and wake flag, marked a regular entry, and no time stamp of the record's own.
TEST_F(SedentaryTimer, EachAlarmReachesTheActivityLogAsARegularEntry) {
    qjtest::ActivityLoggerDouble::registerOnce();
    qjtest::ActivityLoggerDouble::clear();
    std::vector<uint8_t> report = sim::Encoder::blank(20);
    const int16_t startOffset = -90;
    report[1] = uint8_t(startOffset & 0xFF);
    report[2] = uint8_t((startOffset >> 8) & 0xFF);
    report[3] = 4; // driving reminder
    report[4] = 1; // woke the device
    sim::postReport(report);
    pvtest::drain();
    auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    // Services that other tests register stay registered and log entries of their own here.
    std::vector<PVDictionaryRef> logged;
    {
        std::lock_guard<std::mutex> lock(qjtest::ActivityLoggerDouble::mutex());
        for (const auto& e : qjtest::ActivityLoggerDouble::entries())
            if (e->valueForKey("sedentaryAlarmData") || e->valueForKey("sedentaryAlarmDataDeprecated"))
                logged.push_back(e);
    }
    ASSERT_EQ(logged.size(), 1u);
    auto entry = ALActivityLog::fromDictionary(*logged[0]);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->timestamp(), records[0].startTime);
    ASSERT_TRUE(entry->hasSedentaryAlarmData());
    EXPECT_FALSE(entry->hasSedentaryAlarmDataDeprecated());
    const auto& alarm = *entry->sedentaryAlarmData();
    EXPECT_EQ(alarm.firedTime(), records[0].firedTime);
    EXPECT_EQ(alarm.type(), ALQJSedentaryAlarmData::kAlarmTypeDrivingReminder);
    EXPECT_TRUE(alarm.didWake());
    EXPECT_TRUE(alarm.regularEntry());
    EXPECT_FALSE(alarm.hasTimestamp());
}

// On an internal build with "SedentaryTimerHapticFeedback" each stored reminder plays its system sound:
// 1427 for a reminder, 1430 for a reset, 1403 for one in a vehicle, none for a final alarm; without the
// setting, or on a customer build, nothing plays.
TEST_F(SedentaryTimer, InternalBuildsWithHapticFeedbackPlayEachAlarmsSound) {
    struct Case {
        bool internal;
        bool haptic;
        std::vector<uint32_t> played;
    } cases[] = {{true, true, {1427, 1430, 1403}}, {true, false, {}}, {false, true, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.internal << c.haptic);
        pvtest::writeDeviceProfile(
            root, PVDictionary::create({{"Answers", PVDictionary::create(
                                                        {{"InternalBuild", PVBoolean::create(c.internal)}})}}));
        QJPlatformInfo::resetCachesForTesting();
        QJFakeMotionSettings settings;
        if (c.haptic)
            settings.put("SedentaryTimerHapticFeedback", true);
        fNotifier = std::make_shared<QJSedentaryTimerNotifier>(fUniverse, true, &settings);
        fNotifier->onFitnessTrackingNotification(0, true);
        pvsim::SystemSound::reset();
        alarm(0);
        alarm(2);
        alarm(1);
        const double now = PVAbsoluteTimeGetCurrent();
        fNotifier->onMotionStateObservation({now, 0, 1});
        alarm(3);
        EXPECT_EQ(pvsim::SystemSound::played(), c.played);
        fNotifier.reset();
        pvtest::drain();
    }
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace

namespace {

TEST(SedentaryStartOptions, RandomOptionsAreReadWithoutHarm) {
    const char* keys[] = {"JXSedentaryTimerStartTimeKey", "JXSedentaryTimerPeriodIntervalKey",
                          "JXSedentaryTimerReminderIntervalKey", "JXSedentaryTimerAutoRescheduleKey"};
    std::mt19937_64 random(130);
    const double now = 700000000.0;
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        PVDictionary::Map map;
        for (const char* key : keys) {
            switch (random() % 5) {
            case 0:
                map.emplace(key, PVNumber::createSInt64(int64_t(random())));
                break;
            case 1:
                map.emplace(
                    key, PVNumber::createDouble(now * (std::string(key).find("Start") != std::string::npos) +
                                                double(int64_t(random() % 140000) - 70000) / 3.0));
                break;
            case 2:
                map.emplace(key, PVBoolean::create(random() % 2));
                break;
            case 3:
                map.emplace(key, PVString::create("3600"));
                break;
            default:
                break;
            }
        }
        QJSedentaryAlarmParametersOut out;
        bool autoReschedule = false;
        if (QJSedentaryTimerNotifier::parseStartOptions(PVDictionary::create(std::move(map)), now, out,
                                                        autoReschedule)) {
            ++accepted;
            EXPECT_LT(out.reminderInterval, out.period);
            EXPECT_LT(std::abs(int(out.startOffset)), int(out.period));
        }
    }
    EXPECT_GT(accepted, 0);
    QJSedentaryAlarmParametersOut out;
    bool autoReschedule = false;
    EXPECT_FALSE(QJSedentaryTimerNotifier::parseStartOptions(nullptr, now, out, autoReschedule));
}

} // namespace
