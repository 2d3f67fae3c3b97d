#pragma once
// The heart-rate session statistics of the heart-rate notifier (QJMarigoldNotifier), as they start: no
// session in progress, the session start time read once at construction. A session's start and end and
// the counting are the owner's; one owner, not locked. Fields that feed the session report carry the
// report property's name.
#include <cstdint>
#include <deque>

class QJMarigoldStatistics {
public:
    struct Sample {
        double time = 0;
        double value = 0;
    };

    QJMarigoldStatistics();

    // The counting limits get no value from the constructor in the owner's design; they start at the
    // bounds of the counted ranges (below 60, above 180) until the owner sets them.
    double highLimit = 180;
    double lowLimit = 60;
    std::deque<Sample> recentSamples;
    double recentMaximum;
    double recentMinimum;
    double sumOfValues = 0;
    double sumOfGoodValues = 0;
    double previousGoodSampleTime = 0;
    int32_t activityType = 0;
    uint16_t nMarigold = 0;
    uint16_t nVeryLowMarigold = 0;
    uint16_t nLowMarigold = 0;
    uint16_t nHighMarigold = 0;
    uint16_t nVeryHighMarigold = 0;
    uint16_t nGoodMarigold = 0;
    uint16_t nInterpolatedMarigold = 0;
    uint16_t nSampleAndHoldMarigold = 0;
    int32_t onsetReason = -1;
    double onsetMarigold = -1;
    double persistedMinHR = 0;
    double userMaxMarigold = -1; // not yet known; also the upper alert bound, off while -1
    float userMinMarigold = -1;  // the lower alert bound
    double minGoodMarigold;
    double maxGoodMarigold;
    double meanMarigold = -1;
    double meanGoodMarigold = -1;
    double furtherSessionValue = -1; // the owner's
    double firstMarigoldStartTime;
    double longestDropout = 0;
    double totalDropoutTime = 0;
    uint16_t nDropout = 0;
    double sessionStartTime;
    double sessionEndTime; // +infinity: not ended
    bool sessionInProgress = false;
    double lastErrorStatisticsReportTime;
};
