#pragma once
// A heart-rate sample of the heart-rate notifier ("QJMarigoldNotifier").
struct QJMarigoldData {
    double startTime = 0; // absolute time (s)
    double heartRate = 0; // beats per minute
    double confidence = 0;
};
