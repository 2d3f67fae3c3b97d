// The coexistence notifiers: the choice of variant, the offset from camera power and focus, the focusing
// flag, V10's records by sensor mode, an unknown actuator, spectators against clients, and random blocks.
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceNotifierKvar.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using Camera = QJMagnetometerCoexistenceNotifierKvarCamera;
using Env = QJMagnetometerCoexistenceNotifier::Environment;

// Writes six 16-bit values, low byte first, into the twelve bytes from at on: the slopes for x, y
// and z, then the three intercepts. The cast to uint16_t keeps the two's complement bits, so -255
// (0xFF01) is stored as 01 FF. The caller sees to it that at + 12 does not pass the end.
void putRecord(std::vector<uint8_t>& data, size_t at, std::array<int16_t, 6> r) {
    for (size_t i = 0; i < 6; ++i) {
        data[at + 2 * i] = uint8_t(uint16_t(r[i]) & 0xFF);
        data[at + 2 * i + 1] = uint8_t(uint16_t(r[i]) >> 8);
    }
}

// The length must be at least 1, since the version goes into byte 0.
std::vector<uint8_t> block(uint8_t version, size_t length) {
    std::vector<uint8_t> d(length, 0);
    d[0] = version;
    return d;
}

Env env(std::vector<uint8_t> data, std::optional<int32_t> vcm = 3, bool original = false) {
    Env e;
    e.data = std::move(data);
    e.deviceStillHasOriginalCamera = [original] { return original; };
    e.cameraVcmId = [vcm] { return vcm; };
    return e;
}

struct Received {
    std::vector<QJMotionTypeVector3> offsets;
    std::vector<uint8_t> focusing;
};

class QJMagnetometerCoexistenceNotifierTests : public ::testing::Test {
protected:
    // The notifier is declared before the spies and would be destroyed after them, so they are
    // taken off and the notifier is reset here, on the motion thread, while all of them still
    // exist. This also runs for tests that never added the spies.
    ~QJMagnetometerCoexistenceNotifierTests() override {
        onMotion([&] {
            if (notifier) {
                notifier->removeDispatcher(0, &offsetSpy);
                notifier->removeDispatcher(1, &focusSpy);
            }
            notifier.reset();
        });
        // The states are kept by name outside the notifier, so a value left here would be seen by
        // the next test.
        for (const char* n :
             {Camera::kPowerNotification, Camera::kFocusingNotification, Camera::kSensorConfigNotification})
            PVNotify::setState(n, 0);
    }
    // Returns only once f has run on the motion thread, which lets callers capture locals by
    // reference.
    template <class F> void onMotion(F&& f) { QJMotionCore::runSync(std::forward<F>(f)); }
    // Null if the variant created is not a Camera. The fixture owns the notifier: the pointer is
    // good until the next make or the end of the test.
    Camera* make(const Env& e) {
        onMotion([&] { notifier = QJMagnetometerCoexistenceNotifier::create(e); });
        return dynamic_cast<Camera*>(notifier.get());
    }
    // An interval of -1 adds the spies as spectators, which is what starts the camera watch; 0 is
    // the offset, 1 the focusing flag.
    void spectate() {
        onMotion([&] {
            notifier->addDispatcher(0, &offsetSpy, -1);
            notifier->addDispatcher(1, &focusSpy, -1);
        });
    }
    // The state is set first because the handler reads it by name. Calling the handler directly on
    // the motion thread spares the test a posted notification and a wait: the spies have their
    // values when this returns.
    void camera(const char* name, uint64_t state, Camera* c) {
        PVNotify::setState(name, state);
        onMotion([&] { c->onCameraNotification(name); });
    }

    std::unique_ptr<QJMagnetometerCoexistenceNotifier> notifier;
    Received received;
    CallbackDispatcher<QJMotionTypeVector3> offsetSpy{
        [](const QJMotionTypeVector3* v, void* c) { static_cast<Received*>(c)->offsets.push_back(*v); },
        &received};
    CallbackDispatcher<uint8_t> focusSpy{
        [](const uint8_t* v, void* c) { static_cast<Received*>(c)->focusing.push_back(*v); }, &received};
};

// A variant needs both its version and its length: 10 with 28 bytes and 11 with 76, each with the
// other's length, give the plain one.
TEST_F(QJMagnetometerCoexistenceNotifierTests, VariantFollowsVersionAndLength) {
    struct Case {
        uint8_t version;
        size_t length;
        const char* variant;
    } cases[] = {{5, 76, "V5"},     {6, 76, "V6"},    {10, 76, "V10"},  {11, 28, "V11"}, {10, 28, "plain"},
                 {11, 76, "plain"}, {5, 75, "plain"}, {7, 76, "plain"}, {1, 1, "plain"}};
    for (const Case& c : cases) {
        pvtest::LogCapture log;
        make(env(block(c.version, c.length)));
        EXPECT_STREQ(notifier->variant(), c.variant) << int(c.version) << " " << c.length;
        const std::string variant = c.variant;
        QJMagnetometerCoexistenceNotifier* made = notifier.get();
        EXPECT_EQ(dynamic_cast<QJMagnetometerCoexistenceNotifierKvarV5*>(made) != nullptr, variant == "V5");
        EXPECT_EQ(dynamic_cast<QJMagnetometerCoexistenceNotifierKvarV6*>(made) != nullptr, variant == "V6");
        EXPECT_EQ(dynamic_cast<QJMagnetometerCoexistenceNotifierKvarV10*>(made) != nullptr, variant == "V10");
        EXPECT_EQ(dynamic_cast<QJMagnetometerCoexistenceNotifierKvarV11*>(made) != nullptr, variant == "V11");
        // The one-byte block gives the plain variant too, but the line is asked for only from two
        // bytes up.
        if (std::strcmp(c.variant, "plain") == 0 && c.length >= 2) {
            EXPECT_TRUE(log.contains("did not match any versions"));
        }
    }
    pvtest::LogCapture log;
    Env off;
    off.compensationEnabled = false;
    make(off);
    EXPECT_STREQ(notifier->variant(), "plain");
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("KVAR data response was invaild"), std::string::npos);
    EXPECT_NE(lines.back().find("compensation is disabled"), std::string::npos);
}

TEST_F(QJMagnetometerCoexistenceNotifierTests, OffsetFromPowerAndFocus) {
    std::vector<uint8_t> d = block(5, 76);
    // The values are hundredths: 510 is 5.1, which divided by 255 gives the slope 0.02, and 100
    // gives the intercept 1.0.
    putRecord(d, 25, {510, -255, 0, 100, 200, -300}); // Mitsumi: slope (0.02, -0.01, 0), intercept (1, 2, -3)
    Camera* c = make(env(d, 3));
    ASSERT_NE(c, nullptr);
    PVNotify::setState(Camera::kFocusingNotification, 40);
    spectate();
    // A spectator gets a value as soon as it is added, before any camera notification.
    ASSERT_FALSE(received.offsets.empty());
    EXPECT_EQ(received.offsets.back().x, 0.0f); // camera off
    camera(Camera::kFocusingNotification, 100, c);
    EXPECT_EQ(received.offsets.back().x, 0.0f);
    camera(Camera::kPowerNotification, 1, c);
    // At position 100, x is 1 + 2 = 3, y is 2 - 1 = 1, and z, with slope 0, keeps its intercept of
    // -3.
    EXPECT_NEAR(received.offsets.back().x, 1.0f + 100 * 0.02f, 1e-5f);
    EXPECT_NEAR(received.offsets.back().y, 2.0f - 100 * 0.01f, 1e-5f);
    EXPECT_NEAR(received.offsets.back().z, -3.0f, 1e-5f);
    const QJMotionTypeVector3 before = received.offsets.back();
    // 65535 raises the focusing flag and leaves the offset at its last value instead of being used
    // as a position.
    camera(Camera::kFocusingNotification, 65535, c);
    EXPECT_EQ(received.focusing.back(), 1);
    EXPECT_EQ(received.offsets.back().x, before.x);
    camera(Camera::kFocusingNotification, 0x7FFFFFFF00000000ull | 10, c); // the low 32 bits only
    EXPECT_EQ(received.focusing.back(), 0);
    EXPECT_EQ(c->focusPosition(), 10);
}

TEST_F(QJMagnetometerCoexistenceNotifierTests, V10RecordsBySensorMode) {
    std::vector<uint8_t> d = block(10, 76);
    // The record at 2 serves before a mode is known and for mode 5, which has none of its own; the
    // one at 26 serves mode 1, the one at 62 mode 2. With zero slopes the intercept alone tells
    // them apart.
    putRecord(d, 2, {0, 0, 0, 100, 0, 0});
    putRecord(d, 26, {0, 0, 0, 200, 0, 0});
    putRecord(d, 62, {0, 0, 0, 300, 0, 0});
    Camera* c = make(env(d));
    ASSERT_NE(c, nullptr);
    struct Step {
        int mode;
        float intercept;
    } steps[] = {{-1, 1.0f}, {1, 2.0f}, {2, 3.0f}, {5, 1.0f}};
    for (const Step& s : steps) {
        if (s.mode >= 0)
            camera(Camera::kSensorConfigNotification, uint64_t(s.mode), c);
        EXPECT_FLOAT_EQ(c->intercept().x, s.intercept) << s.mode;
    }
}

TEST_F(QJMagnetometerCoexistenceNotifierTests, UnknownActuatorGivesZeroOffsets) {
    std::vector<uint8_t> d = block(6, 76);
    // Both records hold non-zero values, so using either for actuator 7 would give an offset of at
    // least 5 on each axis once the camera is on.
    putRecord(d, 28, {500, 500, 500, 500, 500, 500});
    putRecord(d, 46, {500, 500, 500, 500, 500, 500});
    Camera* c = make(env(d, 7));
    ASSERT_NE(c, nullptr);
    spectate();
    camera(Camera::kPowerNotification, 1, c);
    camera(Camera::kFocusingNotification, 200, c);
    for (const QJMotionTypeVector3& o : received.offsets)
        EXPECT_TRUE(o.x == 0 && o.y == 0 && o.z == 0);
}

TEST_F(QJMagnetometerCoexistenceNotifierTests, OnlySpectatorsStartTheWatch) {
    Camera* c = make(env(block(11, 28)));
    ASSERT_NE(c, nullptr);
    CallbackDispatcher<QJMotionTypeVector3> client{[](const QJMotionTypeVector3*, void*) {}, nullptr};
    onMotion([&] { notifier->addDispatcher(0, &client, 0.1); });
    EXPECT_FALSE(c->isWatching());
    EXPECT_EQ(PVNotify::observerCount(Camera::kPowerNotification), 0u);
    spectate();
    EXPECT_TRUE(c->isWatching());
    EXPECT_EQ(PVNotify::observerCount(Camera::kFocusingNotification), 1u);
    // A posted camera notification reaches the notifier on the motion thread.
    PVNotify::setState(Camera::kPowerNotification, 1);
    PVNotify::post(Camera::kPowerNotification);
    // The post goes through the registered observer, so the test has to wait for its delivery
    // before it reads the camera state.
    pvtest::drain();
    onMotion([&] { EXPECT_TRUE(c->cameraOn()); });
    // The client is a local and the fixture's destructor takes off only the two spies, so it has
    // to be removed here, before it goes out of scope.
    onMotion([&] {
        notifier->removeDispatcher(0, &offsetSpy);
        notifier->removeDispatcher(1, &focusSpy);
        notifier->removeDispatcher(0, &client);
    });
    EXPECT_FALSE(c->isWatching());
    EXPECT_EQ(PVNotify::observerCount(Camera::kSensorConfigNotification), 0u);
}

// The notifier's lines are the compass's: each also goes to the legacy log.
TEST_F(QJMagnetometerCoexistenceNotifierTests, LinesAlsoGoToTheLegacyLog) {
    QJLegacyLineCapture legacy;
    std::vector<uint8_t> d = block(5, 76);
    // With the original camera the record at 7 is used, not the one at 25: 255 is logged as 2.55
    // and 100 as 1.0.
    putRecord(d, 7, {255, 0, 0, 100, 0, 0});
    Camera* c = make(env(d, 3, true));
    ASSERT_NE(c, nullptr);
    PVNotify::setState(Camera::kFocusingNotification, 20);
    spectate();
    camera(Camera::kSensorConfigNotification, 1, c);
    for (const char* line : {"kvar version is 5, length is 76 bytes", "Device still has original rear camera",
                             "VCM Delta.x,2.550000", "Rear camera offset.x,1.000000", "camera state = 0",
                             "focus position = 20", "Received camera mode notification", "camera mode = 1"})
        EXPECT_TRUE(legacy.contains(line)) << line;
    onMotion([&] {
        notifier->removeDispatcher(0, &offsetSpy);
        notifier->removeDispatcher(1, &focusSpy);
    });
    make(Env{});
    EXPECT_TRUE(legacy.contains("KVAR data response was invaild"));
    EXPECT_TRUE(legacy.contains("Magnetometer coexistence compensation is disabled"));
}

TEST_F(QJMagnetometerCoexistenceNotifierTests, RandomBlocksStayInside) {
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 90);
    const uint8_t versions[] = {5, 6, 10, 11, 0, 255};
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<uint8_t> d(size_t(length(rng)));
        for (auto& b : d)
            b = uint8_t(byte(rng));
        if (!d.empty() && trial % 2)
            d[0] = versions[trial % 6];
        // Random lengths rarely hit the two that a variant can have, so every fifth trial is
        // forced: 76 at trials 5, 15, 25 and so on, 28 at 0, 10, 20. A longer block is cut, a
        // shorter one filled with zeros.
        if (trial % 5 == 0)
            d.resize(trial % 10 ? 76 : 28, 0);
        make(env(d, trial % 5));
        const bool plain = std::strcmp(notifier->variant(), "plain") == 0;
        EXPECT_EQ(plain, QJCoexistenceLayoutFor(d.empty() ? 0 : d[0], d.size()).variant == 0);
    }
}

} // namespace
