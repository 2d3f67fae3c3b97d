#pragma once
// QJMapRouteHintController: the process-wide distributor of route hints (the road identifiers of the
// route the user follows, from an entitled client of the internal service). Each registration names the
// silo its callback runs on; every hint reaches every registration, in order, each as its own copy. The
// setting "DisableMapMatchingRouteHints" (read once, when the controller is made) turns it all off.
// Registrations are never removed: a registrant that can go away makes its callback check that it is
// still there. Any thread; callbacks never run under the controller's lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QJSilo;

class QJMapRouteHintController {
public:
    using RouteHint = std::vector<int64_t>;
    using Callback = std::function<void(const RouteHint& hint)>;

    static QJMapRouteHintController& instance();
    // Reads the setting; the daemon uses instance(), tests may make their own.
    QJMapRouteHintController();
    virtual ~QJMapRouteHintController();

    // Dropped without a word when disabled.
    void registerCallback(const std::shared_ptr<QJSilo>& silo, Callback callback);
    // Queues the hint for every registration and returns; a hint before any registration reaches nobody.
    void setRouteHint(const RouteHint& hint);
    bool isDisabled() const { return fDisabled; }

private:
    struct Listener {
        std::weak_ptr<QJSilo> silo;
        Callback callback;
    };
    std::mutex fMutex;
    std::vector<Listener> fListeners;
    bool fDisabled = false;
};
