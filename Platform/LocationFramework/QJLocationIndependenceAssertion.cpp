#include "Platform/LocationFramework/QJLocationIndependenceAssertion.h"

std::unique_ptr<QJLocationIndependenceAssertion>
QJLocationIndependenceAssertion::newAssertionWithReason(const std::string& reason) {
    PVLocationFramework::AssertionRef held;
    if (auto framework = PVLocationFramework::shared())
        held = framework->takeLocationIndependenceAssertion(reason);
    return std::make_unique<QJLocationIndependenceAssertion>(Passkey{}, reason, std::move(held));
}

QJLocationIndependenceAssertion::QJLocationIndependenceAssertion(Passkey, std::string reason,
                                                                 PVLocationFramework::AssertionRef held)
    : fReason(std::move(reason)), fHeld(std::move(held)) {}

QJLocationIndependenceAssertion::~QJLocationIndependenceAssertion() {
    invalidate();
}

void QJLocationIndependenceAssertion::invalidate() {
    if (auto held = std::move(fHeld))
        held->invalidate();
}
