// The assistance host every controller downloads its preset files from.
#include "Daemon/Positioning/GPS/AssistanceFiles/QJGnssAssistanceServer.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Sets, empties or removes the host setting and compares the address the lookup returns: absent
// and empty both give the default, and trailing slashes are dropped, two as well as none.
TEST(GnssAssistanceServer, AnEmptySettingCountsAsAbsent) {
    pvtest::TemporaryRoot root;
    constexpr const char* kDefault = "https://xtra.gps.example.invalid";
    const struct {
        std::optional<std::string> setting;
        const char* host;
    } cases[] = {
        {std::nullopt, kDefault},
        {std::string(), kDefault},
        {std::string("https://assist.example.org"), "https://assist.example.org"},
        {std::string("https://assist.example.org//"), "https://assist.example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(absent)"));
        if (c.setting)
            QJDaemonSettings::instance()->set("GpsAssistanceHost", *c.setting);
        else
            QJDaemonSettings::instance()->remove("GpsAssistanceHost");
        EXPECT_EQ(QJGnssAssistanceServer(), c.host);
    }
    // The settings object is shared by the whole process, so the last case's host must not stay
    // behind for other tests.
    QJDaemonSettings::instance()->remove("GpsAssistanceHost");
}

} // namespace
