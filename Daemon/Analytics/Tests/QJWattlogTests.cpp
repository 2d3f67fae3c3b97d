#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJWattlog.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

namespace {

class QJWattlogTests : public ::testing::Test {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJWattlogResetForTesting();
    }
    void TearDown() override { QJWattlogResetForTesting(); }

    pvtest::TemporaryRoot root;
};

PVDictionaryRef levelPayload() {
    return PVDictionary::create(
        {{"Level", PVNumber::createSInt32(3)}, {"RotationEnabled", PVBoolean::create(true)}});
}

} // namespace

TEST_F(QJWattlogTests, EventsAreSentOnlyWhenTheSettingWasOnAtStart) {
    struct Case {
        const char* name;
        PVTypeRef setting; // null: absent
        bool sent;
    };
    for (const auto& c : std::vector<Case>{{"absent", nullptr, false},
                                           {"false", PVBoolean::create(false), false},
                                           {"true", PVBoolean::create(true), true}}) {
        SCOPED_TRACE(c.name);
        QJWattlogResetForTesting();
        QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
        if (c.setting)
            QJDaemonSettings::instance()->set("QJWattlogEnable", c.setting);
        QJWattlogInit();
        EXPECT_EQ(QJWattlogIsEnabled(), c.sent);
        QJWattlogLogEventDictionary(levelPayload(), "LogLevel");
        auto events = QJWattlogSentEventsForTesting();
        ASSERT_EQ(events.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(events[0].name, "LogLevel");
            EXPECT_TRUE(PVEqual(events[0].payload, levelPayload())) << "the payload travels unchanged";
        }
    }
    QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
}

TEST_F(QJWattlogTests, TheSwitchIsReadOnce) {
    QJDaemonSettings::instance()->set("QJWattlogEnable", PVBoolean::create(true));
    QJWattlogInit();
    QJDaemonSettings::instance()->set("QJWattlogEnable", PVBoolean::create(false));
    QJWattlogInit();
    EXPECT_TRUE(QJWattlogIsEnabled());
    QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
}
