#pragma once
// The radio preferences: airplane mode with a change delegate, and the radio preferences file
// ("com.veltrix.radios.plist") with its values ("LowPowerMode") and change callbacks, whose type carries
// the apply bit (kPVSystemPreferencesNotificationApply) when a change took effect. The values are the
// simulation's (pvsim::Radio in PVDeviceStateSim.h). Any thread; callbacks run on the run loop given.
#include "Platform/Core/PVType.h"
#include "Platform/Dispatch/PVFunction.h"
#include "Platform/RunLoop/PVRunLoop.h"

#include <cstdint>
#include <memory>
#include <string>

class PVRadioPreferences {
public:
    // Delegate calls run on the main run loop, in the default mode.
    static std::shared_ptr<PVRadioPreferences> create();
    ~PVRadioPreferences();
    bool airplaneMode() const;
    // Told of each airplane-mode change (null: nobody).
    void setDelegate(PVFunction<void()> airplaneModeChanged);

    struct Impl;

private:
    PVRadioPreferences();
    std::shared_ptr<Impl> fImpl;
};

enum : uint32_t { kPVSystemPreferencesNotificationCommit = 1, kPVSystemPreferencesNotificationApply = 2 };

class PVSystemPreferences {
public:
    using Callback = PVFunction<void(uint32_t notificationType)>;
    // Null when the file cannot be opened (the simulation can make it fail).
    static std::shared_ptr<PVSystemPreferences> create(const std::string& name, const std::string& file);
    ~PVSystemPreferences();
    bool setCallback(Callback callback);
    bool scheduleWithRunLoop(const PVRunLoopRef& runLoop, const PVRunLoopMode& mode);
    void unscheduleFromRunLoop();
    void synchronize();
    // The value as last synchronized; null when absent.
    PVTypeRef getValue(const std::string& key) const;

    struct Impl;

private:
    PVSystemPreferences();
    std::shared_ptr<Impl> fImpl;
};
