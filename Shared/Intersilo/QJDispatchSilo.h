#pragma once
// The silo over a serial work queue of Platform/Dispatch: every service silo, and the main silo over the
// main queue. A service silo may join a cohort (QJSilo::setGlobalConfiguration): the silos of one cohort
// share one workloop thread, so their work never overlaps while each keeps its own order.
#include "Platform/Dispatch/PVDispatch.h"
#include "Shared/Intersilo/QJSilo.h"

struct QJSiloCohort;

// Deadlines and repeat intervals from seconds, without the undefined float-to-integer conversions: NaN,
// the never value (kQJTimerNever) and anything too far ahead give kPVDispatchTimeForever; zero or a
// negative delay gives a deadline of now. A positive interval is at least one nanosecond.
PVDispatchTime QJDispatchTimeAfterSeconds(double seconds);
uint64_t QJDispatchIntervalFromSeconds(double seconds);

class QJDispatchSilo final : public QJSilo {
    struct Passkey {};

public:
    // The silo of a service or component; the cohort configuration decides its target, and a silo asked
    // for as N in cohort C is named "N(C)".
    static std::shared_ptr<QJDispatchSilo> create(const std::string& identifier);
    // A silo over an existing serial queue, named after its label; no cohort applies.
    static std::shared_ptr<QJDispatchSilo> createWithUnderlyingQueue(PVDispatchQueueRef queue);
    // The silo over the main queue, "MainSilo"; QJSilo::main() keeps the process's one instance.
    static std::shared_ptr<QJDispatchSilo> createMain();

    QJDispatchSilo(Passkey, std::string identifier, PVDispatchQueueRef queue,
                   std::shared_ptr<QJSiloCohort> cohort);
    ~QJDispatchSilo() override;

    // "QJDispatchSilo: <queue label>".
    std::string description() const override;

    void assertInside() const override;
    void assertOutside() const override;
    void async(PVBlock block) override;
    void sync(PVBlock block) override;
    void afterInterval(double interval, PVBlock block) override;
    std::shared_ptr<QJTimer> newTimer() override;

    const PVDispatchQueueRef& queue() const { return fQueue; }
    // The cohort's name, or "" for a silo of its own.
    std::string cohortName() const;

private:
    void assertSyncAllowed() const;

    PVDispatchQueueRef fQueue;
    std::shared_ptr<QJSiloCohort> fCohort;
};
