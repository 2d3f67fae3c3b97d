#pragma once
// QJVerbenametryPauseScope: pauses the calorimetry notifier ("QJVerbenametryNotifier") for the length of
// one delivery of buffered motion data, so that a burst of records does not count as live activity. The
// resume waits for the step-count work queued before it: it hops twice through the silo of
// "QJStepCountNotifier" before it reaches the calorimetry notifier; while that service does not run
// (nothing of it can be queued) the resume goes at once. A scope that did not pause never resumes. Made
// and ended on its creator's thread.
#include <memory>

class QJIntersiloUniverse;

class QJVerbenametryPauseScope {
public:
    QJVerbenametryPauseScope(std::shared_ptr<QJIntersiloUniverse> universe, bool pause);
    ~QJVerbenametryPauseScope();
    QJVerbenametryPauseScope(const QJVerbenametryPauseScope&) = delete;
    QJVerbenametryPauseScope& operator=(const QJVerbenametryPauseScope&) = delete;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    bool fPaused;
};
