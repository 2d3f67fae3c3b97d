// The position modes of network-initiated positioning: the masks for every combination of usable SUPL
// settings and MS-assisted requests on both planes, on a watch and on a paired phone, with the fault
// line a watch writes once per refused plane.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrNilrPositionModes.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

namespace {

class QJZephyrNilrPositionModesTests : public ::testing::Test {
protected:
    void asWatch(bool watch) {
        pvtest::writeDeviceProfile(
            fRoot,
            PVDictionary::create(
                {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::create(!watch)}})}}));
        ASSERT_EQ(QJPlatformInfo::isWatch(), watch);
    }
    pvtest::TemporaryRoot fRoot;
};

TEST_F(QJZephyrNilrPositionModesTests, MasksFollowTheCarrierSettingsAndAWatchRefusesMsAssisted) {
    struct Case {
        bool suplUsable;
        uint32_t userAssisted;
        uint32_t controlAssisted;
        uint32_t userMask;      // elsewhere than on a watch
        uint32_t controlMask;   //
        uint32_t watchUserMask; // on a watch (the control plane stays 0x15 there)
        size_t watchFaults;
    };
    const Case cases[] = {
        {false, 0, 0, 0, 0x15, 0, 0}, {false, 1, 0, 0, 0x15, 0, 0}, // no usable SUPL: no user plane
        {true, 0, 0, 5, 0x15, 5, 0},  {true, 1, 0, 15, 0x15, 5, 1},  {true, 0xFF, 0, 15, 0x15, 5, 1},
        {false, 0, 7, 0, 0x3F, 0, 1}, {false, 0, 1, 0, 0x35, 0, 1},  {false, 0, 2, 0, 0x1D, 0, 1},
        {false, 0, 4, 0, 0x17, 0, 1}, {false, 0, 8, 0, 0x15, 0, 1},  {false, 0, 0xF8, 0, 0x15, 0, 1},
        {true, 1, 7, 15, 0x3F, 5, 2}, {true, 0, 0x9, 5, 0x35, 5, 1},
    };
    for (bool watch : {true, false}) {
        asWatch(watch);
        for (const Case& c : cases) {
            QJEmergencyController::LocationSettings settings;
            settings.suplSupported = c.suplUsable;
            settings.emergency.userPlane.enableMSAssisted = c.userAssisted;
            settings.emergency.controlPlane.enableMSAssisted = c.controlAssisted;
            pvtest::LogCapture log({.category = "Emergency"});
            const QJZephyrNilr::PositionModes modes(settings);
            SCOPED_TRACE(testing::Message() << "watch " << watch << " usable " << c.suplUsable << " user "
                                            << c.userAssisted << " control " << c.controlAssisted);
            EXPECT_EQ(modes.userPlaneModeMask, watch ? c.watchUserMask : c.userMask);
            EXPECT_EQ(modes.controlPlaneModeMask, watch ? 0x15u : c.controlMask);
            EXPECT_EQ(modes.commonModeMask, 1u);
            EXPECT_EQ(modes.gsmUserPlaneNetworkMeasurementReport, 0u);
            EXPECT_EQ(log.count("cannot enable MSA on watch", {.type = kPVLogTypeFault}),
                      watch ? c.watchFaults : 0u);
        }
    }
}

} // namespace
