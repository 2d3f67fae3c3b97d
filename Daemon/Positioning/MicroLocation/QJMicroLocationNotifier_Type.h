#pragma once
// The micro-location notifier ("QJMicroLocationNotifier") as client sessions reach it: notification 0
// ("NotificationMicroLocation") carries a measurement of learned indoor places; a client registers with
// its client key string as registration information. The notifier is the micro-location service
// (QJMicroLocationNotifier.h); where the vendor has no class for the name a client hears nothing.
#include "Platform/Core/PVDictionary.h"
#include "Shared/Intersilo/Runtime/QJNamedNotifierClient.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The archive classes of the measurement object clients decode and of its parts.
constexpr const char* kQJMicroLocationMeasurementClass = "QJMicroLocationMeasurement";
constexpr const char* kQJMicroLocationResultClass = "QJMicroLocationResult";
constexpr const char* kQJMicroLocationClass = "QJMicroLocation";

// One localization result: when it was computed and, per domain (a kind of location of interest with a
// model, e.g. "com.veltrix.pivella"), the learned places with their probabilities in the order the
// localizer produced them. A plain value; a move leaves the source with its time stamp and no domains.
struct QJMicroLocationMeasurementInternal {
    struct Result {
        boost::uuids::uuid uuid{}; // the place's identifier (a cluster label of a learned model)
        double probability = 0;

        friend bool operator==(const Result&, const Result&) = default;
    };
    double timestamp = 0; // seconds since the reference date
    std::map<std::string, std::vector<Result>> resultsByDomain;

    QJMicroLocationMeasurementInternal() = default;
    QJMicroLocationMeasurementInternal(double time, std::map<std::string, std::vector<Result>> results)
        : timestamp(time), resultsByDomain(std::move(results)) {}
    QJMicroLocationMeasurementInternal(const QJMicroLocationMeasurementInternal&) = default;
    QJMicroLocationMeasurementInternal& operator=(const QJMicroLocationMeasurementInternal&) = default;
    QJMicroLocationMeasurementInternal(QJMicroLocationMeasurementInternal&& other) noexcept
        : timestamp(other.timestamp), resultsByDomain(std::move(other.resultsByDomain)) {
        other.resultsByDomain.clear();
    }
    QJMicroLocationMeasurementInternal& operator=(QJMicroLocationMeasurementInternal&& other) noexcept {
        timestamp = other.timestamp;
        resultsByDomain = std::move(other.resultsByDomain);
        other.resultsByDomain.clear();
        return *this;
    }

    // The client's measurement object, ready to be archived ("QJMicroLocationMeasurement"): "timestamp"
    // (date) and "resultsByDomain", a dictionary of domain to an array of "QJMicroLocationResult"
    // {"microlocation": "QJMicroLocation" {"uuid": 16 bytes}, "probability"}, in the record's order.
    // Probabilities pass unchanged.
    static PVDictionaryRef createMeasurementObject(const QJMicroLocationMeasurementInternal& measurement);
};

class QJMicroLocationNotifier;

struct QJMicroLocationNotifier_Type {
    static constexpr const char* kServiceName = "QJMicroLocationNotifier";
    // Work run on the service's silo with its notifier (null when the service has none).
    using Block = std::function<void(QJMicroLocationNotifier* notifier)>;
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
