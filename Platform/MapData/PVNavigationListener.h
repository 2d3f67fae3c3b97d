#pragma once
// The map-data service's navigation listener, simulated: the user's active route summary, transit
// summary and guidance state, delivered to the listener's delegate through the listener's own enqueue
// function (its owner's queue or silo). A request answers with the current record; a change made through
// pvsim::Navigation reaches every listener that has a delegate. The delegate is looked up when a delivery
// runs, so a listener whose delegate was removed (or that was destroyed) before then hears nothing.
#include "Platform/Dispatch/PVDispatch.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct PVNavigationCoordinate {
    double latitude = 0, longitude = 0;
};

// Transport types: 0 automobile, 1 transit, 2 walking, 3 bicycle, 4 unknown, 5 ferry, 6 rideshare.
struct PVNavigationRouteSummary {
    int32_t transportType = 0;
    std::optional<PVNavigationCoordinate> origin, destination;
    std::optional<std::string> destinationName;
    std::optional<double> travelTime; // s
};

struct PVNavigationTransitStop {
    uint64_t identifier = 0;
    PVNavigationCoordinate coordinate;
};
struct PVNavigationTransitLink {
    uint64_t lineIdentifier = 0;
    double scheduledDeparture = 0, scheduledArrival = 0;
    PVNavigationTransitStop from, to;
};
struct PVNavigationTransitSummary {
    std::vector<PVNavigationTransitStop> possibleStops;
    std::vector<PVNavigationTransitLink> scheduledLinks;
};

// Guidance levels: 0 none, 1 prepare to travel, 2 tracking, 3 turn by turn. Navigation states 0 to 8.
struct PVNavigationGuidanceState {
    int32_t guidanceLevel = 0;
    int32_t navigationState = 0;
    int32_t trackedTransportType = 0;
};

class PVNavigationListenerDelegate {
public:
    virtual ~PVNavigationListenerDelegate() = default;
    virtual void didUpdateRouteSummary(const PVNavigationRouteSummary& summary) = 0;
    virtual void didUpdateTransitSummary(const PVNavigationTransitSummary& summary) = 0;
    virtual void didUpdateGuidanceState(const PVNavigationGuidanceState& state) = 0;
};

class PVNavigationListener : public std::enable_shared_from_this<PVNavigationListener> {
public:
    using Enqueue = std::function<void(PVBlock)>;
    static std::shared_ptr<PVNavigationListener> create(Enqueue enqueue);
    ~PVNavigationListener();

    // Set and removed on the delegate's own queue; null removes it.
    void setDelegate(PVNavigationListenerDelegate* delegate);
    PVNavigationListenerDelegate* delegate() const;
    void requestRouteSummary();
    void requestTransitSummary();
    void requestGuidanceState();

    explicit PVNavigationListener(Enqueue enqueue) : fEnqueue(std::move(enqueue)) {}
    void post(std::function<void(PVNavigationListenerDelegate&)> call);

private:
    Enqueue fEnqueue;
    PVNavigationListenerDelegate* fDelegate = nullptr;
};

namespace pvsim::Navigation {
// No route, no transit route, guidance level 0; listeners stay.
void reset();
void setRouteSummary(const PVNavigationRouteSummary& summary);
void setTransitSummary(const PVNavigationTransitSummary& summary);
void setGuidanceState(const PVNavigationGuidanceState& state);
} // namespace pvsim::Navigation
