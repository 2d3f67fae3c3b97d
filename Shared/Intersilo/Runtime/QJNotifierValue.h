#pragma once
// A notification payload holding its data in its own block: what a notifier retains and what it hands
// to its clients are one object, made once per publication. Immutable once shared; only its notifier
// writes it again, and only while nobody else holds it (QJNotifier::payloadFor).
#include "Shared/Intersilo/Runtime/QJNotifierData.h"

#include <utility>

template <class T> class QJNotifierValue final : public QJNotifierData {
public:
    // The payload's data pointer names the value in the same block (taking its address before it is
    // made is fine); no destructor block: the value goes with the payload.
    template <class... A>
    explicit QJNotifierValue(A&&... args) : QJNotifierData(&fValue, nullptr), fValue(std::forward<A>(args)...) {}

    const T& value() const { return fValue; }
    // Only for the notifier that made it, while it holds the one reference.
    void assign(const T& value) { fValue = value; }

private:
    T fValue;
};
