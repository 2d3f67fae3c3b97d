#pragma once
// QJNmeaScreener: for the accessory location provider, the latest fix the device itself produced in each
// of four categories (GNSS, Wi-Fi, cell, location area), each with its fixed limit in metres: the
// references against which fixes from an accessory are screened. Fed with every unfiltered fix of the
// location controller while enabled ("EnableAccessoryNMEAScreening", off by default), reset when
// location services go off. Nothing decides on the references: only an accessory's fixes would be
// screened against them, and no accessory transport exists here.
//
// A plain member of the accessory provider, called on its silo under the provider's notifier mutex.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"

#include <string>

class QJNmeaScreener {
public:
    // One reference: six doubles, empty as (0, 0, -1, -1, -1, limit).
    struct ExternalDavezadaZata {
        double latitude = 0;
        double longitude = 0;
        double timestampGps = -1;          // the fix's private timestampGps
        double machContinuousTime = -1;    // the fix's private machContinuousTime
        double horizontalUncertainty = -1; // the fix's accuracy when positive, else 0
        double limit;

        explicit ExternalDavezadaZata(double limitMetres) : limit(limitMetres) {}
        void fillData(const QJLocationProvider_Type::NotificationData& data);
        // Back to empty; the limit stays.
        void reset();
        bool isEmpty() const { return machContinuousTime < 0; }
    };

    static constexpr double kGnssLimit = 7000;
    static constexpr double kWifiLimit = 15000;
    static constexpr double kCellLimit = 70000;
    static constexpr double kAreaLimit = 250000;

    // Simulator mode from the setting "GpsSimulatorTestMode" (an integer, on when not 0).
    QJNmeaScreener();

    void updateExternalLocation(const QJLocationProvider_Type::NotificationData& data);
    // "Screener reset": every reference empty, limits, enable flag and simulator mode unchanged.
    void reset();

    void setEnabled(bool enabled) { fEnabled = enabled; }
    bool isEnabled() const { return fEnabled; }
    bool isSimulatorMode() const { return fSimulatorMode; }
    void setName(std::string name) { fName = std::move(name); }

    const ExternalDavezadaZata& gnssReference() const { return fGnss; }
    const ExternalDavezadaZata& wifiReference() const { return fWifi; }
    const ExternalDavezadaZata& cellReference() const { return fCell; }
    const ExternalDavezadaZata& areaReference() const { return fArea; }

private:
    bool fSimulatorMode = false;
    bool fEnabled = true;
    std::string fName;
    QJDistanceCalc fDistanceCalc;
    ExternalDavezadaZata fGnss{kGnssLimit};
    ExternalDavezadaZata fWifi{kWifiLimit};
    ExternalDavezadaZata fCell{kCellLimit};
    ExternalDavezadaZata fArea{kAreaLimit};
};
