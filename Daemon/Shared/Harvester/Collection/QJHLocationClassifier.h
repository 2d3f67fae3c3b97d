#pragma once
// The location classifier: whether a place where a record was collected lies at one of the user's
// learned home or work places, so that the location-aware request archive keeps such records apart.
// The places are fetched once, at setup, from the routine monitor and never refreshed; before setup
// completes (or without a routine service) every place classifies as neither. The places are the user's
// own: they leave only in jsonObject, which the harvester shows to introspection-entitled peers alone,
// and no log line carries them. Used on the harvester's silo only.
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/Context/QJRoutineMonitorTypes.h"
#include "Platform/Core/PVDictionary.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QJIntersiloUniverse;

class QJHLocationClassifier : public QJIntersiloProxyDelegateProtocol,
                              public virtual QJRoutineMonitorClientProtocol,
                              public std::enable_shared_from_this<QJHLocationClassifier> {
public:
    using LocationOfInterest = QJRoutineLearnedLocationOfInterest;
    static constexpr int kLoiTypeHome = 0;
    static constexpr int kLoiTypeWork = 1;
    static constexpr int kLoiTypeNone = -1;
    // A place within its uncertainty plus this many metres lies at it.
    static constexpr double kReachSlackMeters = 50;

    // Keeps the universe and registers with the routine monitor (none: the lists stay empty).
    static std::shared_ptr<QJHLocationClassifier> initInUniverse(std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJHLocationClassifier() override;

    // Fetches the home and work places; the handler (required) runs on the universe's silo once both
    // replies are in.
    void setupWithCompletionHandler(std::function<void()> completionHandler);
    // 0 home, 1 work, -1 neither; home wins where both reach.
    int loiTypeForLocation(double latitude, double longitude) const;
    template <typename Location> int loiTypeForLocation(const Location& location) const {
        return loiTypeForLocation(location.latitude(), location.longitude());
    }
    // {"home": [...], "work": [...]}, each {"loiType", "loiTypeSource", "lat", "lon", "uncertainty",
    // "confidence"}.
    PVDictionaryRef jsonObject() const;

    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    const std::vector<LocationOfInterest>& homeLocations() const { return fHomeLocations; }
    void setHomeLocations(std::vector<LocationOfInterest> locations) { fHomeLocations = std::move(locations); }
    const std::vector<LocationOfInterest>& workLocations() const { return fWorkLocations; }
    void setWorkLocations(std::vector<LocationOfInterest> locations) { fWorkLocations = std::move(locations); }

private:
    explicit QJHLocationClassifier(std::shared_ptr<QJIntersiloUniverse> universe);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJRoutineMonitorProtocol> fRoutineMonitor;
    std::atomic<bool> fValid{false};
    std::vector<LocationOfInterest> fHomeLocations;
    std::vector<LocationOfInterest> fWorkLocations;
};
