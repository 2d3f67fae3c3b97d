#pragma once
// QJActivityAlarmConcentrator: lets any number of local activity alarms share the coprocessor's one alarm
// per trigger. Each trigger's coprocessor alarm is armed at the smallest duration waiting on it; a
// coprocessor report fires every alarm whose duration was reached and re-arms for the next. One per
// process, only where the motion coprocessor exists. Any thread: its recursive mutex serialises the
// alarms' owners, the coprocessor's queue (reports, re-arm after configuration) and the info readers.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class JXActivityAlarmLocal;
class QJMotionCoprocessorInterface;

// One alarm of the concentrator's list (the internal service's get-activities answer).
struct QJActivityAlarmInfo {
    std::string bundleId;
    std::string executable;
    uint32_t trigger = 0;
    double duration = 0;
};

class QJActivityAlarmConcentrator {
public:
    static constexpr uint32_t kTriggerCount = 17;

    // The process-wide concentrator; null without a motion coprocessor (decided on the first call).
    static QJActivityAlarmConcentrator* instance();
    // Tests: while active, instance() answers this object (null: none).
    static void setInstanceForTesting(QJActivityAlarmConcentrator* concentrator, bool active = true);

    // Installs the alarm handler and the re-arm after configuration with the coprocessor.
    explicit QJActivityAlarmConcentrator(QJMotionCoprocessorInterface* coprocessor);
    ~QJActivityAlarmConcentrator();
    QJActivityAlarmConcentrator(const QJActivityAlarmConcentrator&) = delete;
    QJActivityAlarmConcentrator& operator=(const QJActivityAlarmConcentrator&) = delete;

    void addAlarm(const std::shared_ptr<JXActivityAlarmLocal>& alarm);
    void removeAlarm(const std::shared_ptr<JXActivityAlarmLocal>& alarm);
    // A coprocessor report: fires the due alarms; the duration to re-arm at, or -1 for none.
    double alarmHandler(uint32_t trigger, double duration, bool wakeFlag);
    // Arms every trigger that has alarms again at its smallest duration.
    void rearmAlarms();
    void resendAlarms() { rearmAlarms(); }
    // Every alarm, trigger 0 first, within a trigger by ascending duration.
    std::vector<QJActivityAlarmInfo> copyAlarmInfo();

    struct AlarmCompare {
        bool operator()(const std::shared_ptr<JXActivityAlarmLocal>& a,
                        const std::shared_ptr<JXActivityAlarmLocal>& b) const;
    };

private:
    void logAlarmAction(const JXActivityAlarmLocal& alarm, const char* action);

    BasicMutex fMutex{"QJActivityAlarmConcentrator", true, true};
    QJMotionCoprocessorInterface* fCoprocessor;
    std::array<std::set<std::shared_ptr<JXActivityAlarmLocal>, AlarmCompare>, kTriggerCount> fAlarms;
};
