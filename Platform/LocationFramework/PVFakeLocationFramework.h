#pragma once
// pvtest::FakeLocationFramework: the location framework for tests. Install it with
// PVLocationFramework::setShared; it journals what its clients ask (updates and their accuracy, the
// regions they start and stop monitoring, state requests) and raises the events a test sets, each
// posted on the main queue to every client still open (region events to the clients that started
// monitoring a region of that identifier, or to every client when none did, as a late event would
// arrive). It takes location-independence assertions and counts those still held. Any thread; it guards
// itself.
#include "Platform/LocationFramework/PVLocation.h"
#include "Platform/LocationFramework/PVLocationFramework.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pvtest {

class FakeLocationFramework : public PVLocationFramework::Framework,
                              public std::enable_shared_from_this<FakeLocationFramework> {
public:
    struct Journal {
        int clients = 0;
        int updateStarts = 0;
        int updateStops = 0;
        int lastAccuracy = 0;
        bool updating = false;
        std::vector<PVLocationFramework::CircularRegion> regionStarts;
        std::vector<PVLocationFramework::CircularRegion> regionStops;
        int stateRequests = 0;
        // The reasons of the location-independence assertions taken, and how many are still held.
        std::vector<std::string> independenceReasons;
        int independenceHeld = 0;
    };

    PVLocationFramework::ClientRef createClient(const std::optional<std::string>& bundleIdentifier,
                                                const std::optional<std::string>& bundlePath,
                                                PVLocationFramework::EventCallback callback) override;

    PVLocationFramework::AssertionRef takeLocationIndependenceAssertion(const std::string& reason) override;

    // What retrieveAuthorizationStatus answers (none: false); a change also raises event 27.
    void setAuthorizationStatus(int status);
    void setRegionMonitoringAvailable(bool available);

    void deliverLocation(const PVLocationFramework::Location& location);
    void failWithError(long error);
    void confirmRegionStart(const std::string& identifier);
    void failRegion(const std::string& identifier, long error);
    void enterRegion(const std::string& identifier);
    void exitRegion(const std::string& identifier);
    void determineState(const std::string& identifier, int state);

    Journal journal() const;

    class FakeClient;

private:
    friend class FakeClient;
    void regionEvent(int event, const std::string& identifier, PVDictionary::Map extra);
    void post(int event, PVDictionaryRef info);

    mutable std::mutex fMutex;
    Journal fJournal;
    bool fHasStatus = false;
    int fStatus = 0;
    bool fRegionsAvailable = false;
    std::vector<std::weak_ptr<FakeClient>> fClients;
};

} // namespace pvtest
