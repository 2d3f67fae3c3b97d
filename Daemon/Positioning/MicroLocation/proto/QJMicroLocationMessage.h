#pragma once
// QJMicroLocationMessage<T>: one message of the micro-location schema held by value in a record of a
// header (a table's entry, a recording's measurements) without the generated header: copies are deep,
// a moved-from holder reads as the type's default instance. T is one of the messages explicitly
// instantiated in QJMicroLocationMessage.cpp. Reading the fields needs QJMicroLocationProtoMessages.h.
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoFwd.h"

#include <memory>

template <class T> class QJMicroLocationMessage {
public:
    QJMicroLocationMessage();
    QJMicroLocationMessage(const T& message); // NOLINT: a message converts to its holder
    QJMicroLocationMessage(T&& message);      // NOLINT
    QJMicroLocationMessage(const QJMicroLocationMessage& other);
    QJMicroLocationMessage(QJMicroLocationMessage&& other) noexcept;
    QJMicroLocationMessage& operator=(const QJMicroLocationMessage& other);
    QJMicroLocationMessage& operator=(QJMicroLocationMessage&& other) noexcept;
    ~QJMicroLocationMessage();

    const T& get() const;
    T& mutableGet();
    const T& operator*() const { return get(); }
    const T* operator->() const { return &get(); }

private:
    std::unique_ptr<T> fMessage;
};
