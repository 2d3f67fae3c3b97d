#pragma once
// QJCoverStateDaemon: the daemon's cover-state notifier. The time of the last cover state change lives in
// the daemon cache ("PreviousCoverOpenTimestamp", absolute seconds), so it survives restarts; the compass
// reads it and writes its own value back. Any thread for the time; the notifier's hooks on the motion
// thread.
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Notifiers/QJKeyboardState.h"

class QJCoverStateDaemon final : public QJCoverState {
public:
    static constexpr const char* kTimestampKey = "PreviousCoverOpenTimestamp";

    static QJCoverStateDaemon* instance();
    QJCoverStateDaemon() = default;

    void setLastCoverStateChangeTimestamp(const PVAbsoluteTime& time) override;
    // -1 when none was stored (or the stored value is not a number).
    double getLastCoverStateChangeTimestamp() override;
};
