#pragma once
// Per-client compass session statistics: started with the client's identifier when a client subscribes
// to heading, stopped and submitted when it leaves. Each operation runs synchronously on the motion
// thread, where the compass lives. Until the calibration subsystem gathers calibration statistics, a
// session records its client, its start and end and logs itself when submitted.
#include <string>

class QJCompassSessionStatsCollector {
public:
    QJCompassSessionStatsCollector();
    ~QJCompassSessionStatsCollector();
    QJCompassSessionStatsCollector(const QJCompassSessionStatsCollector&) = delete;
    QJCompassSessionStatsCollector& operator=(const QJCompassSessionStatsCollector&) = delete;

    void start(const std::string& clientIdentifier);
    void stop();
    void submit();

    // Sessions submitted in this process (tests).
    static int submittedCount();
    static int startedCount();

private:
    std::string fClient;
    double fStart = -1;
    double fEnd = -1;
    bool fRunning = false;
};
