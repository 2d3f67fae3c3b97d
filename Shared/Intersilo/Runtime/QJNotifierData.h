#pragma once
// The payload that carries notification data (and registration information) across silos: an untyped
// pointer and a destructor block that runs when the payload goes away (or is invalidated). Immutable
// once made: one payload is shared by every delivery of a notification.
#include "Platform/Dispatch/PVFunction.h"

#include <memory>
#include <utility>

class QJNotifierData {
public:
    QJNotifierData(void* data, PVBlock destructor) : fData(data), fDestructor(std::move(destructor)) {}
    ~QJNotifierData() { invalidate(); }
    QJNotifierData(const QJNotifierData&) = delete;
    QJNotifierData& operator=(const QJNotifierData&) = delete;

    // A payload owning a heap copy of value.
    template <class T> static std::shared_ptr<QJNotifierData> copyOf(const T& value) {
        T* copy = new T(value);
        return std::make_shared<QJNotifierData>(copy, [copy]() { delete copy; });
    }

    // A payload owning value, moved in.
    template <class T> static std::shared_ptr<QJNotifierData> ownerOf(T value) {
        T* owned = new T(std::move(value));
        return std::make_shared<QJNotifierData>(owned, [owned]() { delete owned; });
    }

    void* data() const { return fData; }
    template <class T> const T* dataAs() const { return static_cast<const T*>(fData); }
    // Runs the destructor now (once) and forgets the data.
    void invalidate() {
        if (fDestructor) {
            PVBlock destructor = std::move(fDestructor);
            fDestructor = nullptr;
            destructor();
        }
        fData = nullptr;
    }

private:
    void* fData;
    PVBlock fDestructor;
};

using QJNotifierDataRef = std::shared_ptr<QJNotifierData>;
