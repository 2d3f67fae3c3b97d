#pragma once
// QJCapabilityMonitor: whether the device has a capability, or every capability a bundle requires
// ("QJRequiredCapabilities" of the bundle key cache), and who hears when a managed-device capability
// changes. The managed states (supervision, managed cloud and media accounts, an education profile)
// come from facilities this platform does not have: they answer false, as a question that cannot be
// answered does. Other names are device properties of the device profile (PVDevice), true only for a
// boolean true, each asked once.
//
// One instance per process (instance()); callers serialize on its lock.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class QJCapabilityMonitor {
public:
    using ChangeClient = std::function<void()>;

    static QJCapabilityMonitor& instance();

    bool hasCapability(const char* name);
    bool hasCapabilitiesOfBundle(const std::string& bundlePath);

    // The managed states' refresh (named notifications 3 to 6 of the context monitors).
    void onBasaltNotification(int32_t notification);
    // Clients hear every change of a managed state; the token ends the interest.
    int startMonitoringCapabilityChange(ChangeClient client);
    void stopMonitoringCapabilityChange(int token);

    void setSupervised(bool value);
    void setNimboManagedVeltrixID(bool value);
    void setMelodiaManagedVeltrixID(bool value);
    void setInstalledEducationProfile(bool value);
    // Every state to false (clients hear of each that was true) and the answers forgotten.
    void endService();

private:
    void onCapabilityChange();
    bool devicePropertyAnswer(const std::string& name);

    std::recursive_mutex fMutex;
    bool fSupervised = false;
    bool fNimboManagedVeltrixID = false;
    bool fMelodiaManagedVeltrixID = false;
    bool fInstalledEducationProfile = false;
    std::map<std::string, bool> fAnswers;
    std::map<int, ChangeClient> fClients;
    int fNextToken = 1;
};
