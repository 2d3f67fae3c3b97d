#pragma once
// QJActivityDbExportAdapter: whether the activity log may be collected at all, and its periodic hand-over
// to the platform's diagnostic-log submission. Collection exists only on internal builds, and there while
// the data-collection switch of the fitness-lifestyle domain allows it (its managed value, else the
// user's), or, when neither is set, while both export intervals are positive.
//
// While enabled a timer fires at once and every 300 s; a firing exports when the last export (daemon cache,
// "<name>LastDumped"; assumed MotionMetricsExportInterval ago when none is stored) is at least
// MotionMetricsExportTimerInterval old. An export copies the file into a submission log, then removes it;
// the time is stored only once every byte went out and the file is gone, so a failed copy is retried at
// the next firing. A stored time in the future (the clock went back) is taken as now.
//
// Everything runs on the activity logger's silo, where the logger appends: an export never overlaps a
// write.
#include "Platform/DiagnosticLog/PVDiagnosticLog.h"
#include "Shared/Intersilo/QJSilo.h"

#include <memory>
#include <string>

class QJMotionSettings;
class QJTimer;

class QJActivityDbExportAdapter {
public:
    static constexpr double kFiringInterval = 300;
    static constexpr int kDefaultInterval = 864000; // 10 days
    static constexpr int kMinimumTimerInterval = 300;
    static constexpr const char* kExportIntervalKey = "MotionMetricsExportInterval";
    static constexpr const char* kExportTimerIntervalKey = "MotionMetricsExportTimerInterval";

    // settings: the motion settings (null: QJMotionCore::getSettings()). Evaluates enablement at once.
    QJActivityDbExportAdapter(std::string name, QJSiloRef silo, std::string path,
                              std::shared_ptr<const QJMotionSettings> settings = nullptr);
    ~QJActivityDbExportAdapter();
    QJActivityDbExportAdapter(const QJActivityDbExportAdapter&) = delete;
    QJActivityDbExportAdapter& operator=(const QJActivityDbExportAdapter&) = delete;

    // Starts or stops the timer to match checkExportEnabled; a running timer keeps its intervals.
    void startExportTimerIfNeeded();
    void stopExportTimer();
    static bool checkExportEnabled(const QJMotionSettings& settings);
    // An integer setting, or the integer of its text; 0 otherwise.
    static int readIntValueForMotionPreferenceKey(const QJMotionSettings& settings, const char* key);

    bool enabled() const { return fEnabled; }
    const std::string& name() const { return fName; }
    std::string lastExportKey() const { return fName + "LastDumped"; }

private:
    void exportCheck(const std::string& key, int interval, int timerInterval);
    // Copies the file to fd, removes it and stores now; false (file kept, nothing stored) on any error.
    bool writeExport(int fd, const std::string& key, double now);

    bool fEnabled = false;
    // Absent or non-positive intervals drop the stored export time, at the start and again at its first firing;
    // a timer stopped before that firing takes the second drop along.
    bool fClearAtFirstFiring = false;
    std::shared_ptr<QJTimer> fTimer;
    std::string fName;
    QJSiloRef fSilo;
    std::string fPath;
    std::shared_ptr<const QJMotionSettings> fSettings;
    bool fSubmissionResolved = false;
    PVDiagnosticLog::CreateForSubmissionFunction fCreateForSubmission = nullptr;
    const char* fProblemType = nullptr;
};
