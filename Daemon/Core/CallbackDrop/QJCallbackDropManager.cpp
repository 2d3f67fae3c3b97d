/*
 * Gates callbacks by the lifetime of one shared token, which is swapped or read under a mutex. In
 * both classes a drop moves the old object into a local under the lock and lets it go after
 * unlocking.
 */
#include "Daemon/Core/CallbackDrop/QJCallbackDropManager.h"

QJCallbackDropManager::QJCallbackDropManager() : fToken(std::make_shared<int32_t>(kTokenMarker)) {}

QJCallbackDropManager::~QJCallbackDropManager() {
    QJCallbackDropManager::dropCallbacks();
    std::lock_guard lock(fMutex);
    // dropCallbacks() leaves a fresh token behind; this reset leaves none, so a weakToken() taken
    // between the two steps expires as well.
    fToken.reset();
}

QJCallbackDropManager::WeakToken QJCallbackDropManager::weakToken() const {
    std::lock_guard lock(fMutex);
    return fToken;
}

void QJCallbackDropManager::dropCallbacks() {
    Token old;
    {
        std::lock_guard lock(fMutex);
        old = std::exchange(fToken, std::make_shared<int32_t>(kTokenMarker));
    }
    // Released here, outside the lock: every weak reference to it has expired once no running callback
    // still holds it.
}

QJDelegatingCallbackDropManager::~QJDelegatingCallbackDropManager() {
    QJDelegatingCallbackDropManager::dropCallbacks();
}

void QJDelegatingCallbackDropManager::setDelegate(std::shared_ptr<Delegate> delegate) {
    std::lock_guard lock(fDelegateMutex);
    fDelegate = std::move(delegate);
}

std::shared_ptr<QJDelegatingCallbackDropManager::Delegate> QJDelegatingCallbackDropManager::delegate() const {
    std::lock_guard lock(fDelegateMutex);
    return fDelegate;
}

void QJDelegatingCallbackDropManager::dropCallbacks() {
    QJCallbackDropManager::dropCallbacks();
    std::shared_ptr<Delegate> delegate;
    {
        std::lock_guard lock(fDelegateMutex);
        // Swapping with a null local empties the field, so a second drop finds nothing and
        // setValid(false) reaches each set delegate once.
        delegate.swap(fDelegate);
    }
    if (delegate)
        delegate->setValid(false);
}
