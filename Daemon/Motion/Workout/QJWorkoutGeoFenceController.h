#pragma once
// QJWorkoutGeoFenceController (stand-in until workout detection brings it): the fence around the start
// of an outdoor workout. This one keeps whether it runs and with which radius and never reports an exit
// or a time-out; the delegate's calls are what the real one will make. Used on its creator's silo.
#include "Shared/Intersilo/QJSilo.h"

class QJWorkoutGeoFenceControllerDelegate {
public:
    virtual ~QJWorkoutGeoFenceControllerDelegate() = default;
    virtual void didExitGeoFence() = 0;
    virtual void didTimeoutGeoFence() = 0;
};

class QJWorkoutGeoFenceController {
public:
    QJWorkoutGeoFenceController(QJWorkoutGeoFenceControllerDelegate* delegate, QJSiloRef silo)
        : fDelegate(delegate), fSilo(std::move(silo)) {}
    void startGeoFenceWithRadius(double radius) {
        fRunning = true;
        fRadius = radius;
        ++fStarts;
    }
    void stopGeoFence() {
        fRunning = false;
        ++fStops;
    }
    bool isRunning() const { return fRunning; }
    double radius() const { return fRadius; }
    int starts() const { return fStarts; }
    int stops() const { return fStops; }

private:
    QJWorkoutGeoFenceControllerDelegate* fDelegate;
    QJSiloRef fSilo;
    bool fRunning = false;
    double fRadius = 0;
    int fStarts = 0, fStops = 0;
};
