/*
 * Holds one optional store front identifier behind a mutex, handing out copies and posting a
 * notification on each set, even when the value is unchanged.
 */
#include "Platform/Apps/PVStoreFront.h"

#include "Platform/Notify/PVNotify.h"

#include <mutex>

namespace {
std::mutex& storeFrontMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::optional<std::string>& storeFront() {
    static auto* value = new std::optional<std::string>;
    return *value;
}
} // namespace

std::optional<std::string> PVStoreFront::copyIdentifier() {
    std::lock_guard<std::mutex> lock(storeFrontMutex());
    return storeFront();
}

void pvsim::StoreFront::setIdentifier(const std::optional<std::string>& identifier) {
    {
        std::lock_guard<std::mutex> lock(storeFrontMutex());
        storeFront() = identifier;
    }
    // Posted after unlocking, so an observer can call copyIdentifier() and read the new value.
    PVNotify::post(PVStoreFront::kChangedNotification);
}
