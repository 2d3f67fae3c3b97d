#pragma once
// Stand-in for the activity logger ("QJActivityLogger") until the motion loggers exist: records handed to
// logData are kept in memory (the latest 256), where tests read them; nothing reaches a file. The records
// are the activity log's own (External/ActivityLogger). Any thread.
#include "External/ActivityLogger/ALActivityLog.h"

#include <deque>
#include <mutex>
#include <vector>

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
