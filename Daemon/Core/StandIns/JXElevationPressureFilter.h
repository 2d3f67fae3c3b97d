#pragma once
// Stand-in for the elevation component's pressure filter until the steps-and-elevation services bring
// it: a pass-through that reports the settled state (both state words 2) from the first input on, with
// the input pressure and time as its output. reset() goes back to the unsettled state with no output.
// Plain value of its owner's thread (the filtered-pressure notifier's motion thread).
#include <cstdint>

class JXElevationPressureFilter {
public:
    enum State : int32_t { kStateUnsettled = 0, kStateSettled = 2 };

    explicit JXElevationPressureFilter(int parameter) : fParameter(parameter) {}

    struct Input {
        float pressure = 0;
        uint64_t timeMicroseconds = 0;
    };
    void feed(const Input& input);
    void reset();

    int32_t state() const { return fState; }
    int32_t secondaryState() const { return fSecondaryState; }
    float outputPressure() const { return fOutputPressure; }
    uint64_t outputTimeMicroseconds() const { return fOutputTime; }
    int parameter() const { return fParameter; }

private:
    int fParameter;
    int32_t fState = kStateUnsettled;
    int32_t fSecondaryState = kStateUnsettled;
    float fOutputPressure = 0;
    uint64_t fOutputTime = 0;
};
