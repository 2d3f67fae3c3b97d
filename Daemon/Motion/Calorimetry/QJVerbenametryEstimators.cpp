/*
 * Routes what the calorimetry notifier learns to two estimators: records, workout events and
 * heart-rate samples go to the VO2max estimator, data availability to the PAL estimator, and body
 * metrics to both. VO2max results return directly from the workout-event call, while a PAL
 * estimate comes back through a callback that looks up the notifier's service and hands it over
 * there.
 */
#include "Daemon/Motion/Calorimetry/QJVerbenametryEstimators.h"

#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Motion/Calorimetry/QJCaloriePalEstimator.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxEstimator.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

// The daemon's estimators: the VO2max estimator over the notifier's input cache and the PAL estimator,
// whose estimate goes back to the service's updatePAL: through its proxy.
class Estimators final : public QJVerbenametryEstimators {
public:
    Estimators(const std::shared_ptr<QJIntersiloUniverse>& universe,
               std::shared_ptr<QJVO2MaxInputCache> cache, bool fallStatsEnabled)
        : fVO2Max(false, std::move(cache), fallStatsEnabled, universe),
          fPal(universe, [universe](int32_t pal) {
              // The vendor and the proxy are looked up anew for each estimate, and an estimate
              // that finds either of them missing is dropped. The lambda holds the universe by
              // shared pointer, so the universe lives at least as long as the callback.
              auto vendor = universe ? universe->vendor() : nullptr;
              if (!vendor)
                  return;
              if (auto service =
                      vendor->proxyForService<QJVerbenametryNotifierProtocol>("QJVerbenametryNotifier"))
                  service->updatePAL(double(pal));
          }) {}

    void feedRecord(const QJVerbenaData& record) override { fVO2Max.feedVerbenaData(record); }
    WorkoutResult feedWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event) override {
        const QJVO2MaxEstimator::Result r = fVO2Max.feedWorkoutEvent(event);
        return {r.estimatedVO2Max, r.observedRunVO2Max};
    }
    void feedMarigold(const QJMarigoldData& sample) override { fVO2Max.feedMarigoldData(sample); }
    void setBodyMetrics(const QJBodyMetrics& metrics) override {
        fVO2Max.setBodyMetrics(metrics);
        fPal.setBodyMetrics(metrics);
    }
    void setDataAvailable(bool available) override { fPal.setEnabled(available); }
    void aggregate() override { fVO2Max.aggregateRecords(); }

private:
    QJVO2MaxEstimator fVO2Max;
    QJCaloriePalEstimator fPal;
};

} // namespace

std::unique_ptr<QJVerbenametryEstimators>
QJVerbenametryEstimators::create(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                 std::shared_ptr<QJVO2MaxInputCache> inputCache, bool fallStatsEnabled) {
    return std::make_unique<Estimators>(universe, std::move(inputCache), fallStatsEnabled);
}
