#pragma once
// The micro-location notifier ("QJMicroLocationNotifier") as client sessions reach it: notification 0
// ("NotificationMicroLocation") carries a measurement of learned indoor places; a client registers with
// its client key string as registration information. The notifier comes with the micro-location
// subsystem; until then the vendor has no class for the name and a client hears nothing.
#include "Platform/Core/PVDictionary.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The archive class of the measurement object clients decode.
constexpr const char* kQJMicroLocationMeasurementClass = "QJMicroLocationMeasurement";

struct QJMicroLocationMeasurementInternal {
    struct Place {
        std::string identifier;
        double probability = 0;
    };
    struct Domain {
        std::string name;
        std::vector<Place> places;
    };
    double timestamp = 0; // seconds since the reference date
    std::vector<Domain> domains;

    // The client's measurement object, ready to be archived: "timestamp" (date) and "domains", a
    // dictionary of domain name to an array of {"identifier", "probability"}.
    static PVDictionaryRef createMeasurementObject(const QJMicroLocationMeasurementInternal& measurement);
};

struct QJMicroLocationNotifier_Type {
    static constexpr const char* kServiceName = "QJMicroLocationNotifier";
    enum Notification : int32_t { kNotificationMicroLocation = 0 };
    struct NotificationData {
        QJMicroLocationMeasurementInternal measurement;
    };
    struct RegistrationInfo {
        std::string clientKey;
    };
    using Notifier = QJNotifier<Notification, NotificationData, char, RegistrationInfo>;

    class Client : public QJNamedNotifierClient<QJMicroLocationNotifier_Type> {
    public:
        using QJNamedNotifierClient::QJNamedNotifierClient;
        static std::unique_ptr<Client> create(Callback callback, void* context,
                                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
            return std::make_unique<Client>(callback, context, universe);
        }
        void registerWithClientKey(const std::string& clientKey);
    };
};
