#pragma once
// The heart-rate onset tracker of the heart-rate notifier (QJMarigoldNotifier), as it starts. Its
// operations, and what each field means beyond its first value, are the owner's; one owner, not locked.
#include <cstdint>
#include <limits>

class QJMarigoldStatistics;

class QJMarigoldOnsetTracker {
public:
    // One group of the tracker's two identical running windows.
    struct Window {
        double start = 0;
        double minimum = std::numeric_limits<double>::infinity();
        double sum = 0;
        bool active = false;
        double lastTime = -std::numeric_limits<double>::infinity();
        double lastValue = -std::numeric_limits<double>::infinity();
        double elapsed = 0;
        double value = 0;
    };

    // The notifier builds its tracker with a record of its own and the numbers 90 and 300.
    QJMarigoldOnsetTracker(QJMarigoldStatistics* ownerRecord, double first, double second)
        : firstNumber(first), ownerRecord(ownerRecord), secondNumber(second) {}

    uint64_t count = 0;
    bool armed = true;
    bool onsetDetected = false;
    bool onsetReported = false;
    double pendingValue = 0;
    int32_t reason = 0;
    double lastOnsetTime = -std::numeric_limits<double>::infinity();
    double lastSampleTime = -std::numeric_limits<double>::infinity();
    double lastSampleValue = 0;
    double firstNumber;
    QJMarigoldStatistics* ownerRecord;
    double secondNumber;
    Window windows[2];
    double earliestOnset = std::numeric_limits<double>::max();
};
