#pragma once
// Signal-environment assistance: tells the GNSS engine what radio environment the device is in (the
// signal-environment provider's classification), on every change and again once a minute while epochs
// arrive; not while airborne (docs/GnssAssistance.md).
//
// Owned by the GNSS controller; every call runs on its silo.
#include <cstdint>
#include <functional>
#include <memory>

class QJIntersiloUniverse;
struct QJGnssAssistanceSentState;
namespace GNSS {
struct PerEpochData;
}
namespace QJSignalEnvironmentProvider_Type {
enum SignalEnvironmentType : int32_t;
class Client;
} // namespace QJSignalEnvironmentProvider_Type

class QJGnssAssistanceSignalEnv {
public:
    using QJGnssAssistanceSignalEnvCallback =
        std::function<void(QJSignalEnvironmentProvider_Type::SignalEnvironmentType)>;

    // Null when "GpsSignalEnvironmentAiding" is present and not 1.
    static std::unique_ptr<QJGnssAssistanceSignalEnv> create(std::shared_ptr<QJIntersiloUniverse> universe,
                                                             QJGnssAssistanceSignalEnvCallback callback);
    QJGnssAssistanceSignalEnv(std::shared_ptr<QJIntersiloUniverse> universe,
                              QJGnssAssistanceSignalEnvCallback callback);
    ~QJGnssAssistanceSignalEnv();
    QJGnssAssistanceSignalEnv(const QJGnssAssistanceSignalEnv&) = delete;
    QJGnssAssistanceSignalEnv& operator=(const QJGnssAssistanceSignalEnv&) = delete;

    void start();
    void stop();
    void feedPerEpoch(const GNSS::PerEpochData& epoch);
    void feedAirborneActivity(bool airborne);
    void onSigEnvNotification(int notification, QJSignalEnvironmentProvider_Type::SignalEnvironmentType type);
    // Writes the current signal environment into the controller's per-epoch record (no freshness window).
    void fillAssistanceState(QJGnssAssistanceSentState& state) const;
    int32_t signalEnvironment() const { return fSignalEnvironment; }
    bool isRegistered() const { return fRegistered; }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

private:
    void inject();

    std::unique_ptr<QJSignalEnvironmentProvider_Type::Client> fClient;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJGnssAssistanceSignalEnvCallback fAssistanceSigEnvCallback;
    int32_t fSignalEnvironment = 0;
    double fLastInjectionTime = 0;
    bool fIsAirborne = false;
    bool fRegistered = false;
};
