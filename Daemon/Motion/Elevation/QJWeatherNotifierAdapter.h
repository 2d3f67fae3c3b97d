#pragma once
// QJWeatherNotifierAdapter: the service object of "QJWeatherNotifier" on "QJWeatherNotifierAdapterSilo",
// supported on watches. It binds the process's weather notifier and drives the weather framework
// (Platform/Weather): each "com.veltrix.weather.LocalLocationForecastUpdated" resumes the forecast
// manager's location connection and observes it; the local location resumes the cached forecast of that
// place; the forecast's current conditions go to the notifier (while the adapter is valid), and every
// forecast delivered pauses all connections and ends the observation until the next signal. A signal
// whose cycle that pause may have ended (heard after the delivered forecast's cycle resumed) gets a
// cycle again once the pause completes, so its forecast is not left for the next signal.
#include "Daemon/Motion/Elevation/QJWeatherNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <cstdint>
#include <memory>

class PVWeatherForecastManager;
class QJWeatherNotifier;

class QJWeatherNotifierAdapter : public QJNotifierServiceAdapter, public virtual QJWeatherNotifierProtocol {
public:
    QJWeatherNotifierAdapter();
    ~QJWeatherNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class under "QJWeatherNotifierAdapter"; idempotent.
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJWeatherNotifier* adaptee() const;

    void doAsyncOnWeatherNotifier(QJWeatherNotifierBlock block) override;
    void doAsyncOnWeatherNotifierWithReply(QJWeatherNotifierBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnWeatherNotifier(QJWeatherNotifierBlock block) override;

    // The forecast-updated signal's handler (any thread: it re-posts to the silo).
    void onSkycastNotification();

    const std::shared_ptr<PVWeatherForecastManager>& forecastManager() const { return fForecastManager; }
    void setForecastManager(std::shared_ptr<PVWeatherForecastManager> manager);

private:
    struct Observer;
    // One cycle on the silo, for the signal of that count.
    void resumeCycle(uint64_t signal);
    std::shared_ptr<PVWeatherForecastManager> fForecastManager;
    std::shared_ptr<Observer> fObserver;
};
