#pragma once
// Callback drop managers: the guard of an object that hands callbacks to asynchronous facilities (a URL
// session, a platform monitor, a connection) and must be able to say "whatever I handed out so far
// must do nothing". A droppable callback captures a weak reference to the current liveness token when
// it is handed out and checks it when it runs; dropCallbacks() replaces the token, so every callback
// handed out before is dropped, and the destructor drops them all.
//
// QJDelegatingCallbackDropManager is the form for owners whose callbacks come through a platform delegate
// object: dropping also marks that delegate invalid and lets it go.
//
// Any thread may hand out callbacks, run them and drop them: the token is swapped under a small lock and
// checked through its reference counts. A callback that has already passed its check when another thread
// drops keeps running; owners that drop from other threads guard their own state for that.
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

class QJCallbackDropManager {
public:
    using Token = std::shared_ptr<int32_t>;
    using WeakToken = std::weak_ptr<int32_t>;
    // What a token holds; a marker only, never read.
    static constexpr int32_t kTokenMarker = 31337;

    QJCallbackDropManager();
    // Drops every callback handed out (the base's dropping: a derived manager drops its own part in its
    // own destructor, before this runs).
    virtual ~QJCallbackDropManager();
    QJCallbackDropManager(const QJCallbackDropManager&) = delete;
    QJCallbackDropManager& operator=(const QJCallbackDropManager&) = delete;

    // A weak reference to the current token: capture it in a callback and run the callback only while
    // it can still be locked.
    WeakToken weakToken() const;
    // Whether a callback that captured token may still run.
    static bool isLive(const WeakToken& token) { return !token.expired(); }

    // f wrapped so that it does nothing once the callbacks are dropped.
    template <class F> auto droppable(F f) const {
        return [token = weakToken(), f = std::move(f)](auto&&... args) mutable {
            if (auto held = token.lock())
                f(std::forward<decltype(args)>(args)...);
        };
    }

    // Puts a new token in place of the current one, dropping every callback handed out before.
    virtual void dropCallbacks();

private:
    mutable std::mutex fMutex;
    Token fToken;
};

class QJDelegatingCallbackDropManager : public QJCallbackDropManager {
public:
    // The owner's platform delegate object: a valid flag gates every callback it forwards.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void setValid(bool valid) = 0;
    };

    QJDelegatingCallbackDropManager() = default;
    ~QJDelegatingCallbackDropManager() override;

    // None until the owner sets one; replacing it does not invalidate the old one.
    void setDelegate(std::shared_ptr<Delegate> delegate);
    std::shared_ptr<Delegate> delegate() const;

    // The base's dropping, then the delegate is marked invalid and released.
    void dropCallbacks() override;

private:
    mutable std::mutex fDelegateMutex;
    std::shared_ptr<Delegate> fDelegate;
};
