#pragma once
// QJMicroLocationLocalizer: turns the measurements of one localization scan into the current
// micro-location. Each loaded model (at most one per enabled model type, the newest of the database)
// is scored by the localizing algorithm of "MicroLocationsLocalizerAlgorithm"; the probabilities below
// "MicroLocationsMinimumMicroLocationProbabilityForLocalization" are dropped and their sum spread evenly
// over the rest; the result goes to the delegate under the model type's domain, the first model of a
// domain winning. Every localize reports exactly once, an empty map when there is nothing to score.
// Owned by the micro-location logic, which is its delegate; on the micro-location silo.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifier_Type.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_hash.hpp>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

class QJMicroDavezadaZatabase;

// An action's duration on the continuous clock, logged ("TimeProfile") when the profile goes.
class QJMicroLocationTimeProfile {
public:
    explicit QJMicroLocationTimeProfile(std::string action);
    ~QJMicroLocationTimeProfile();
    QJMicroLocationTimeProfile(const QJMicroLocationTimeProfile&) = delete;
    QJMicroLocationTimeProfile& operator=(const QJMicroLocationTimeProfile&) = delete;

private:
    std::string fAction;
    double fStart;
};

class QJMicroLocationLocalizer {
public:
    struct ModelAndIds {
        explicit ModelAndIds(QJMicroLocationModel m);
        QJMicroLocationModel model;
        std::unordered_set<boost::uuids::uuid> ids;
    };
    using ModelSupplier = std::function<std::vector<ModelAndIds>()>;

    class ILocalizerDelegate {
    public:
        virtual ~ILocalizerDelegate() = default;
        virtual void onMicroLocationsLocalized(const QJMicroLocationMeasurementInternal& measurement) = 0;
    };

    QJMicroLocationLocalizer(ILocalizerDelegate& delegate, QJMicroDavezadaZatabase& database);

    // Empties the collected measurements and starts the "LocalizationScan" profile.
    void startLocalizationScan();
    // Duplicates are kept: each reading counts in the fingerprint's average.
    void addMeasurements(const std::vector<QJMicroLocationProto::Measurement>& measurements);
    unsigned numWifiMeasurements() const;
    // Ends the scan's profile, localizes and empties the collected measurements.
    void finishLocalizationScan();
    void localize();

    bool hasModels() const { return !fModels.empty(); }
    void clearModels() { fModels.clear(); }
    // The newest model of each enabled type ("MicroLocationsEnabledModelTypes"; a type beyond the
    // array is not enabled) from the database.
    void reloadModels();
    // Installs the supplier's models when at least one of them is valid; otherwise the current models
    // stay.
    void reloadModels(const ModelSupplier& supplier);

    const std::vector<ModelAndIds>& models() const { return fModels; }

private:
    std::vector<ModelAndIds> modelsFromDatabase();

    ILocalizerDelegate& fDelegate;
    std::vector<ModelAndIds> fModels;
    QJMicroLocationFingerprint::MeasurementList fMeasurements;
    QJMicroDavezadaZatabase& fDatabase;
};
