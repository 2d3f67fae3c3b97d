#pragma once
// A model input over the calorimetry's eight inputs (nothing registered with any notifier), its time at
// 1000 s, for the calorie model tests: they set its epoch fields directly and add heart rate where the
// model asks the input for it.
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"

#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

class QJVerbenaModelFixture : public ::testing::Test {
protected:
    void SetUp() override { fInput.currentTime = 1000; }
    // A fresh heart-rate sample at t (the time of the input by default), in the input and as the epoch's.
    void heartRate(double bpm, double staleness = 0, double t = 1000) {
        QJMarigoldData hr;
        hr.startTime = t;
        hr.heartRate = bpm;
        hr.staleness = staleness;
        fInputs.marigold.add(hr);
        fInput.heartRate = hr;
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    QJVerbenametryInputs fInputs{fUniverse, {}, [](const char*, int32_t, bool) {}};
    QJFakeMotionSettings fSettings;
    QJVerbenaModelInput fInput{fInputs, &fSettings};
};
