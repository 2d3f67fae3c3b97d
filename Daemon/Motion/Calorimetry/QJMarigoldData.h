#pragma once
// The heart-rate sample record of the heart-rate notifier ("QJMarigoldNotifier") and its clients, copied by
// value. A record that has not been through the notifier's interpolator carries staleness +infinity; a
// default-made one is all zeros.
#include <cstdint>

struct QJMarigoldData {
    // 3 the platform heart-rate stream, 4 a provider client, 1 derived from the body metrics, 0 the
    // built-in default.
    int32_t dataSource = 0;
    int32_t interpolation = 0; // 2 measured, 1 interpolated, 0 held
    double heartRate = 0;      // beats per minute
    double confidence = 0;     // as the source gave it, 0 when it gave none
    bool error = false;        // the source reported an error or delivered no data
    double timestamp = 0;      // machine time, s since boot
    double startTime = 0;      // absolute time (s)
    double staleness = 0;      // s since the last measured sample
    int32_t mode = 0;          // the platform's modes 1, 2, 3, 4 become 1, 2, 0, 4
    int32_t context = 0;       // 0 none; the platform's contexts 0 to 6 become 1 to 7
};

// Notification 6: the newest resting heart rate or walking heart-rate average of the health-data store.
struct QJMarigoldHealthStatistic {
    double startTime = 0; // absolute
    double endTime = 0;
    double beatsPerMinute = 0;
    bool isWalkingAverage = false; // false: the resting heart rate
};
