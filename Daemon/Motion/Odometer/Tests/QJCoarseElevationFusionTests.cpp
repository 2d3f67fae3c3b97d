// The coarse elevation fusion: one monotonic ascent out of the phone's and the watch's counts, with the
// caps on a step and the ramp when the sources alternate.
#include "Daemon/Motion/Odometer/QJCoarseElevationFusion.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

namespace {

struct Step {
    QJCoarseElevationChangeEntry sample;
    QJCoarseElevationChangeEntry fused;
};

void run(const char* name, const std::vector<Step>& steps) {
    QJCoarseElevationFusion fusion;
    for (size_t i = 0; i < steps.size(); ++i) {
        const QJCoarseElevationChangeEntry out = fusion.feedSample(steps[i].sample);
        const double start = out.startTime, expectedStart = steps[i].fused.startTime;
        const uint32_t ascended = out.elevationAscended, expectedAscended = steps[i].fused.elevationAscended;
        const int32_t source = out.source, expectedSource = steps[i].fused.source;
        EXPECT_EQ(start, expectedStart) << name << ", step " << i;
        EXPECT_EQ(ascended, expectedAscended) << name << ", step " << i;
        EXPECT_EQ(source, expectedSource) << name << ", step " << i;
    }
}

TEST(QJCoarseElevationFusion, FusesTheTwoSources) {
    run("phone then watch",
        {{{100.0, 50, 0}, {100.0, 50, 0}}, {{150.0, 1000, 1}, {150.0, 133, 1}}, {{160.0, 1020, 1}, {160.0, 153, 1}}});
    run("a sample not newer only replaces its reference",
        {{{100.0, 50, 0}, {100.0, 50, 0}}, {{100.0, 80, 0}, {100.0, 50, 0}}, {{110.0, 90, 0}, {110.0, 60, 0}}});
    run("a jump of 5000 within one source adds 300",
        {{{10.0, 100, 0}, {10.0, 100, 0}}, {{20.0, 5100, 0}, {20.0, 400, 0}}});
    run("a source back after more than 200 s adds at most 200",
        {{{10.0, 10, 0}, {10.0, 10, 0}}, {{300.0, 500, 1}, {300.0, 210, 1}}, {{400.0, 30, 0}, {400.0, 230, 0}}});
    // The difference is a signed 32-bit one: a count that wraps still steps by its distance.
    run("counts that wrap", {{{10.0, 4294967290u, 0}, {10.0, 6, 0}}, {{20.0, 4, 0}, {20.0, 16, 0}}});
}

// Each sample is logged on an internal build only, on the pressure channel and in the legacy log under
// the signature that log's readers match, whatever the compiler spells for the method.
TEST(QJCoarseElevationFusion, InternalBuildsLogEachSampleWithTheFusedState) {
    const std::string line = "onCoarseElevation,startTime,100.000,ascended,50,source,0,fused,startTime,100.000,"
                             "ascended,50,source,0";
    for (bool internal : {true, false}) {
        SCOPED_TRACE(internal);
        struct Restore {
            ~Restore() {
                PVDevice::reload();
                QJPlatformInfo::resetCachesForTesting();
            }
        } restore; // after the root has gone, so the platform reads the profile it had before
        pvtest::TemporaryRoot root;
        pvtest::writeDeviceProfile(
            root, PVDictionary::create({{"Answers", PVDictionary::create(
                                                        {{"InternalBuild", PVBoolean::create(internal)}})}}));
        QJPlatformInfo::resetCachesForTesting();
        pvtest::LogCapture pressure({.subsystem = "com.veltrix.vantaged.Motion", .category = "Pressure"});
        QJLegacyLineCapture legacy;
        QJCoarseElevationFusion().feedSample({100.0, 50, 0});
        EXPECT_EQ(pressure.contains(line), internal);
        EXPECT_EQ(legacy.signaturesOf(line),
                  internal ? std::vector<std::string>{"QJCoarseElevationChangeEntry QJCoarseElevationFusion::"
                                                      "feedSample(const QJCoarseElevationChangeEntry &)"}
                           : std::vector<std::string>{});
    }
}

} // namespace
