/*
 * Exercises the simulated device through three fixtures: the device profile with its registry, the
 * key bag, and the power assertions. The profile tests write a property list under a temporary
 * root and reload, so that the queries answer from that file. The other two drive the pvsim
 * controls, read the result through PVKeyBag and PVPower, and reset the simulated state, which
 * outlives a test.
 */
#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Device/PVPower.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string plist(const PVDictionaryRef& dictionary) {
    PVDataRef data = PVPropertyListCreateData(dictionary, kPVPropertyListXMLFormat_v1_0);
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

// Builds one registry entry in the form the profile's Registry array holds. A null parent leaves
// the Parent key out altogether, which makes the entry a root.
PVDictionaryRef entry(const char* name, const char* className, const char* parent,
                      PVDictionary::Map properties) {
    PVDictionary::Map map{{"Name", PVString::create(name)},
                          {"Class", PVString::create(className)},
                          {"Properties", PVDictionary::create(std::move(properties))}};
    if (parent)
        map["Parent"] = PVString::create(parent);
    return PVDictionary::create(std::move(map));
}

class PVDeviceProfileTests : public ::testing::Test {
protected:
    void writeProfile(const PVDictionaryRef& profile) {
        root.writeFile("etc/vantaged/device.plist", plist(profile));
        PVDevice::reload();
    }
    pvtest::TemporaryRoot root;
};

TEST_F(PVDeviceProfileTests, WithoutAFileTheDeviceIsTheSimulatedDefault) {
    EXPECT_EQ(PVDevice::profilePath(), root.path("etc/vantaged/device.plist"));
    auto simulator = PVCast<PVBoolean>(PVDevice::copyAnswer("IsSimulator"));
    ASSERT_TRUE(simulator);
    EXPECT_TRUE(simulator->value());
    EXPECT_FALSE(PVDevice::hardwareModel().empty());
    ASSERT_TRUE(PVDevice::copySystemVersion());
    EXPECT_EQ(PVDevice::copyServerVersion(), nullptr);
    ASSERT_TRUE(PVRegistry::platformEntry());
    EXPECT_TRUE(PVCast<PVString>(
        PVRegistry::searchProperty(PVRegistry::platformEntry(), PVRegistry::kSerialNumberKey, false)));
    EXPECT_FALSE(PVDevice::isDeviceType(""));
}

TEST_F(PVDeviceProfileTests, AProfileFileDescribesTheDevice) {
    // wlan0 hangs below board, which holds the antenna data, and the plain string among the
    // entries must be passed over without spoiling the rest.
    writeProfile(PVDictionary::create({
        {"DeviceTypes", PVArray::create({PVString::create("W1"), PVString::create("W2")})},
        {"Answers", PVDictionary::create({{"DeviceClass", PVString::create("Watch")}})},
        {"HardwareModel", PVString::create("N1AP")},
        {"Registry", PVArray::create({entry("board", "board", nullptr,
                                            {{"wifi-antenna-sku-info", PVData::create("abcdefJP", 8)}}),
                                      entry("wlan0", "wlan", "board", {}), PVString::create("ignored")})},
    }));
    EXPECT_TRUE(PVDevice::isDeviceType("W2"));
    EXPECT_FALSE(PVDevice::isDeviceType("W3"));
    EXPECT_TRUE(PVDevice::isAnyDeviceType({"X", "W1"}));
    // The built-in profile does answer this key; a file replaces that profile whole and is not
    // merged over it.
    EXPECT_EQ(PVDevice::copyAnswer("IsSimulator"), nullptr);
    EXPECT_EQ(PVDevice::hardwareModel(), "N1AP");
    EXPECT_EQ(PVRegistry::platformEntry(), nullptr);

    auto wlan = PVRegistry::firstMatching("wlan");
    ASSERT_TRUE(wlan);
    // The last argument says whether parents are searched too: wlan0 itself lacks the property, so
    // only the second search finds it, on board.
    EXPECT_EQ(PVRegistry::searchProperty(wlan, "wifi-antenna-sku-info", false), nullptr);
    EXPECT_TRUE(PVCast<PVData>(PVRegistry::searchProperty(wlan, "wifi-antenna-sku-info", true)));
}

TEST_F(PVDeviceProfileTests, ALoopOfParentsEndsTheSearch) {
    // a names b as its parent and b names a, so a search that climbs for an absent property would
    // go round for good without a stop.
    writeProfile(PVDictionary::create(
        {{"Registry", PVArray::create({entry("a", "x", "b", {}), entry("b", "y", "a", {})})}}));
    EXPECT_EQ(PVRegistry::searchProperty(PVRegistry::entryNamed("a"), "missing", true), nullptr);
}

TEST_F(PVDeviceProfileTests, AMalformedProfileFallsBackToTheDefaultWithAnError) {
    pvtest::LogCapture capture;
    root.writeFile("etc/vantaged/device.plist", "<plist><dict><key>oops");
    PVDevice::reload();
    EXPECT_EQ(PVDevice::profile(), PVDevice::defaultProfile());
    EXPECT_TRUE(capture.contains("using the built-in profile"));
}

TEST_F(PVDeviceProfileTests, PartsOfTheWrongTypeCountAsMissing) {
    // Each part is present, but with a type its reader does not take. The number 3 does not become
    // a device type "3", and the absent hardware model reads as empty.
    writeProfile(PVDictionary::create({{"DeviceTypes", PVNumber::createSInt32(3)},
                                       {"Answers", PVString::create("no")},
                                       {"Registry", PVDictionary::create({})}}));
    EXPECT_FALSE(PVDevice::isDeviceType("3"));
    EXPECT_EQ(PVDevice::copyAnswer("DeviceClass"), nullptr);
    EXPECT_EQ(PVRegistry::firstMatching("wlan"), nullptr);
    EXPECT_TRUE(PVDevice::hardwareModel().empty());
}

class PVKeyBagTests : public ::testing::Test {
protected:
    // Reset on both sides, so that neither an earlier test's lock state nor this one's leaks
    // through the shared key bag.
    void SetUp() override { pvsim::KeyBag::reset(); }
    void TearDown() override { pvsim::KeyBag::reset(); }
};

TEST_F(PVKeyBagTests, ChangesPostTheLockStatusAndTheFirstUnlockOnce) {
    std::atomic<int> lockPosts{0}, firstUnlockPosts{0};
    auto queue = PVDispatchQueue::createSerial("keybag-test");
    auto a = PVNotify::observe(PVKeyBag::kLockStatusNotification, queue, [&](PVNotifyToken) { ++lockPosts; });
    auto b = PVNotify::observe(PVKeyBag::kFirstUnlockNotification, queue,
                               [&](PVNotifyToken) { ++firstUnlockPosts; });

    // setBootState sets the starting point without a post. The three setLockState calls after it
    // give the three lock posts, and only the first of the two unlocks gives a first-unlock post.
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    EXPECT_EQ(PVKeyBag::unlockedSinceBoot(), 0);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(lockPosts.load(), 3);
    EXPECT_EQ(firstUnlockPosts.load(), 1);
    EXPECT_EQ(PVKeyBag::unlockedSinceBoot(), 1);
    EXPECT_EQ(PVKeyBag::lockState(), PVKeyBag::kLockStateUnlocked);
    // The observers capture the counters by reference and must be gone before those leave scope.
    PVNotify::cancel(a);
    PVNotify::cancel(b);
}

TEST_F(PVKeyBagTests, ClassesAreAvailableAsTheLockStateAllows) {
    // Class A and B data follow the lock state, and locking still counts as unlocked. Creating in
    // class B works while locked; class C needs one unlock since boot, even if the device is
    // locked again; class D needs nothing.
    struct Case {
        int lockState;
        bool unlockedSinceBoot;
        bool a, b, bCreate, c, d;
    } cases[] = {
        {PVKeyBag::kLockStateUnlocked, true, true, true, true, true, true},
        {PVKeyBag::kLockStateLocking, true, true, true, true, true, true},
        {PVKeyBag::kLockStateLocked, true, false, false, true, true, true},
        {PVKeyBag::kLockStateLocked, false, false, false, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "state " << c.lockState << " unlocked since boot " << c.unlockedSinceBoot);
        pvsim::KeyBag::setBootState(c.lockState, c.unlockedSinceBoot);
        EXPECT_EQ(PVKeyBag::isClassAvailable(kPVDataProtectionClassA), c.a);
        EXPECT_EQ(PVKeyBag::isClassAvailable(kPVDataProtectionClassB), c.b);
        EXPECT_EQ(PVKeyBag::isClassAvailable(kPVDataProtectionClassB, true), c.bCreate);
        EXPECT_EQ(PVKeyBag::isClassAvailable(kPVDataProtectionClassC), c.c);
        EXPECT_EQ(PVKeyBag::isClassAvailable(kPVDataProtectionClassD), c.d);
    }
    EXPECT_FALSE(PVKeyBag::isClassAvailable(PVDataProtectionClass(7)));
    // The bag is still locked and never unlocked from the last case, so it is this switch alone
    // that opens class A.
    pvsim::KeyBag::setFormattedForContentProtection(false);
    EXPECT_TRUE(PVKeyBag::isClassAvailable(kPVDataProtectionClassA)); // nothing is protected
}

TEST_F(PVKeyBagTests, QueriesFailWhenTold) {
    // The error comes back in place of a lock state, and a state that cannot be read leaves class
    // A unavailable.
    pvsim::KeyBag::setLockStateError(-5);
    EXPECT_EQ(PVKeyBag::lockState(), -5);
    EXPECT_FALSE(PVKeyBag::isClassAvailable(kPVDataProtectionClassA));
    pvsim::KeyBag::setUnlockedSinceBootError(-3);
    EXPECT_EQ(PVKeyBag::unlockedSinceBoot(), -3);

    int mode = -1;
    ASSERT_TRUE(PVKeyBag::deviceMode(mode));
    EXPECT_EQ(mode, PVKeyBag::kDeviceModeSingleUser);
    pvsim::KeyBag::setDeviceMode(PVKeyBag::kDeviceModeMultiUser);
    ASSERT_TRUE(PVKeyBag::deviceMode(mode));
    EXPECT_EQ(mode, PVKeyBag::kDeviceModeMultiUser);
    pvsim::KeyBag::setDeviceModeError(12);
    PVError error;
    EXPECT_FALSE(PVKeyBag::deviceMode(mode, &error));
    EXPECT_EQ(error.code, 12);
    EXPECT_EQ(error.domain, PVKeyBag::kPVKeyBagErrorDomain);
}

class PVPowerTests : public pvtest::VirtualClockTest {
protected:
    // Assertions still held and the failure switch would otherwise reach the next test, whose
    // counts start from 0.
    void TearDown() override { pvsim::Power::reset(); }
};

TEST_F(PVPowerTests, AssertionsAreCountedByName) {
    PVPowerAssertionID a, b, c;
    ASSERT_TRUE(PVPower::createAssertion("gnss", 0, a));
    ASSERT_TRUE(PVPower::createAssertion("gnss", -1, b));
    ASSERT_TRUE(PVPower::createAssertion("download", 0, c));
    // Two assertions of one name stay separate: each has its own identifier, and names() lists the
    // name twice, in order of creation.
    EXPECT_NE(a, b);
    EXPECT_EQ(PVPower::count(), 3u);
    EXPECT_EQ(PVPower::count("gnss"), 2u);
    EXPECT_EQ(PVPower::names(), (std::vector<std::string>{"gnss", "gnss", "download"}));
    EXPECT_TRUE(PVPower::releaseAssertion(a));
    EXPECT_FALSE(PVPower::releaseAssertion(a));
    EXPECT_FALSE(PVPower::isHeld(a));
    EXPECT_EQ(PVPower::count("gnss"), 1u);
}

TEST_F(PVPowerTests, AnAssertionIsDroppedAtItsTimeOut) {
    PVPowerAssertionID id;
    ASSERT_TRUE(PVPower::createAssertion("calibration", 30, id));
    // The virtual clock makes the edge exact: still held at 29 of its 30 seconds, dropped at 30,
    // and from then on no longer releasable.
    clock.advance(29);
    EXPECT_TRUE(PVPower::isHeld(id));
    clock.advance(1);
    EXPECT_FALSE(PVPower::isHeld(id));
    EXPECT_EQ(pvsim::Power::timedOutCount(), 1u);
    EXPECT_FALSE(PVPower::releaseAssertion(id));

    ASSERT_TRUE(PVPower::createAssertion("released-early", 30, id));
    EXPECT_TRUE(PVPower::releaseAssertion(id));
    clock.advance(60);
    EXPECT_EQ(pvsim::Power::timedOutCount(), 1u);
}

TEST_F(PVPowerTests, TheFailureSwitchRefusesCreation) {
    pvsim::Power::setCreationFails(true);
    // Starts at 99 so that a refused creation is seen to overwrite it with the null identifier.
    PVPowerAssertionID id = 99;
    EXPECT_FALSE(PVPower::createAssertion("x", 0, id));
    EXPECT_EQ(id, kPVPowerAssertionNull);
    EXPECT_EQ(PVPower::count(), 0u);
}

} // namespace
