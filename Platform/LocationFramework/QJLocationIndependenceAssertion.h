#pragma once
// QJLocationIndependenceAssertion: the location framework's location-independence assertion, as an
// in-process client holds it: made with a reason, it asks the installed framework to stop relying on
// locations streamed from the paired phone until it is invalidated or destroyed. Without an installed
// framework, or with one that cannot take it, it holds nothing (isHeld false).
#include "Platform/LocationFramework/PVLocationFramework.h"

#include <memory>
#include <string>

class QJLocationIndependenceAssertion {
    struct Passkey {};

public:
    static std::unique_ptr<QJLocationIndependenceAssertion> newAssertionWithReason(const std::string& reason);
    QJLocationIndependenceAssertion(Passkey, std::string reason, PVLocationFramework::AssertionRef held);
    ~QJLocationIndependenceAssertion();
    QJLocationIndependenceAssertion(const QJLocationIndependenceAssertion&) = delete;
    QJLocationIndependenceAssertion& operator=(const QJLocationIndependenceAssertion&) = delete;

    // Releases what is held; a second call does nothing.
    void invalidate();
    bool isHeld() const { return fHeld != nullptr; }
    const std::string& reason() const { return fReason; }

private:
    std::string fReason;
    PVLocationFramework::AssertionRef fHeld;
};
