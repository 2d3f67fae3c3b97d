#pragma once
// Stand-in for the activity logger ("QJActivityLogger") until the motion loggers exist: records handed to
// logData are kept in memory (the latest 256), where tests read them; nothing reaches a file. The record
// classes are the activity log's: a time stamp and, of its optional parts, the stride-calibration data.
// Any thread.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

struct ALQJStrideCalEntry {
    int32_t recordId = 0;
    double startTime = 0;
    uint32_t pacebin = 0;
    float kvalue = 0;
    float kvalueTrack = 0;
    float score = 0;
    double endTime = 0;
    float distance = 0;
    int32_t steps = 0;
    int32_t session = 0;
    float speed = 0;
    bool regularEntry = false;
};

struct ALActivityLog {
    double timestamp = 0;
    std::optional<ALQJStrideCalEntry> strideCalEntry;
};

class QJActivityLogger {
public:
    static QJActivityLogger& instance();
    void logData(const ALActivityLog& record);

    std::vector<ALActivityLog> records();
    void resetForTesting();

private:
    std::mutex fLock;
    std::deque<ALActivityLog> fRecords;
};
