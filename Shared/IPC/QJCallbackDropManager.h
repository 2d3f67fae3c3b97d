#pragma once
// QJCallbackDropManager: a liveness token for callbacks queued by an object that may go away before they
// run. A wrapped callback keeps a weak reference to the token and does nothing once it has expired;
// dropCallbacks expires the current token (callbacks wrapped before then stay silent), and destroying the
// manager expires it for good. The owner makes and drops wrappers on its own silo; a wrapped callback may
// run anywhere, as long as the owner is not destroyed concurrently with its check.
#include <memory>
#include <utility>

class QJCallbackDropManager {
public:
    using Token = std::weak_ptr<int>;

    QJCallbackDropManager() : fToken(std::make_shared<int>(0)) {}
    QJCallbackDropManager(const QJCallbackDropManager&) = delete;
    QJCallbackDropManager& operator=(const QJCallbackDropManager&) = delete;

    Token token() const { return fToken; }
    void dropCallbacks() { fToken = std::make_shared<int>(0); }

    // A callable that runs f with its arguments while this manager's current token lives.
    template <class F> auto wrap(F f) const {
        return [token = token(), f = std::move(f)](auto&&... args) {
            if (auto alive = token.lock())
                f(std::forward<decltype(args)>(args)...);
        };
    }

private:
    std::shared_ptr<int> fToken;
};
