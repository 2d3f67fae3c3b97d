/*
 * Parses and serializes stored protobuf messages under one size limit, and gives a value holder
 * its body. The holder owns its message through a pointer that is null after a move; reads then
 * fall back to the type's shared default instance, and a write or copy assignment creates a new
 * message first. The template members are compiled here, where the message types are complete, for
 * the types listed at the end, so using another type fails at link time.
 */
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationMessage.h"

#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include <climits>
#include <utility>

bool QJMicroLocationParse(google::protobuf::Message& message, const void* bytes, size_t length) {
    // Tested before the pointer, so null with length 0 is the default message, not a failure.
    if (length == 0) {
        message.Clear();
        return true;
    }
    // The limit comes before the cast: 32 MiB fits in an int, a larger size_t might not. A failed
    // parse can leave fields already read, hence the Clear.
    if (!bytes || length > kQJMicroLocationMaxMessageBytes || !message.ParseFromArray(bytes, int(length))) {
        message.Clear();
        return false;
    }
    message.DiscardUnknownFields();
    return true;
}

bool QJMicroLocationParse(google::protobuf::Message& message, const std::string& bytes) {
    return QJMicroLocationParse(message, bytes.data(), bytes.size());
}

bool QJMicroLocationSerialize(const google::protobuf::Message& message, std::string& out) {
    // Cleared first, so a refused message leaves the caller an empty string, not old bytes.
    out.clear();
    if (message.ByteSizeLong() > kQJMicroLocationMaxMessageBytes)
        return false;
    return message.SerializeToString(&out);
}

template <class T> QJMicroLocationMessage<T>::QJMicroLocationMessage() : fMessage(std::make_unique<T>()) {}

template <class T>
QJMicroLocationMessage<T>::QJMicroLocationMessage(const T& message)
    : fMessage(std::make_unique<T>(message)) {}

template <class T>
QJMicroLocationMessage<T>::QJMicroLocationMessage(T&& message)
    : fMessage(std::make_unique<T>(std::move(message))) {}

template <class T>
QJMicroLocationMessage<T>::QJMicroLocationMessage(const QJMicroLocationMessage& other)
    : fMessage(std::make_unique<T>(other.get())) {}

template <class T>
QJMicroLocationMessage<T>::QJMicroLocationMessage(QJMicroLocationMessage&& other) noexcept
    : fMessage(std::move(other.fMessage)) {}

template <class T>
QJMicroLocationMessage<T>& QJMicroLocationMessage<T>::operator=(const QJMicroLocationMessage& other) {
    if (this != &other)
        mutableGet().CopyFrom(other.get());
    return *this;
}

template <class T>
QJMicroLocationMessage<T>& QJMicroLocationMessage<T>::operator=(QJMicroLocationMessage&& other) noexcept {
    fMessage = std::move(other.fMessage);
    return *this;
}

template <class T> QJMicroLocationMessage<T>::~QJMicroLocationMessage() = default;

template <class T> const T& QJMicroLocationMessage<T>::get() const {
    // For an empty holder the reference names the shared default, and it does not follow a message
    // that mutableGet() creates later.
    return fMessage ? *fMessage : T::default_instance();
}

template <class T> T& QJMicroLocationMessage<T>::mutableGet() {
    if (!fMessage)
        fMessage = std::make_unique<T>();
    return *fMessage;
}

// The messages that records hold; one more is added here when a record needs it.
template class QJMicroLocationMessage<QJMicroLocationProto::WiFiRssi>;
template class QJMicroLocationMessage<QJMicroLocationProto::WiFiRange>;
template class QJMicroLocationMessage<QJMicroLocationProto::STBCastwaveBluetoothRssi>;
template class QJMicroLocationMessage<QJMicroLocationProto::DomiraBluetoothRssi>;
template class QJMicroLocationMessage<QJMicroLocationProto::Measurement>;
template class QJMicroLocationMessage<QJMicroLocationProto::Fingerprint>;
template class QJMicroLocationMessage<QJMicroLocationProto::Model>;
template class QJMicroLocationMessage<QJMicroLocationProto::Configuration>;
template class QJMicroLocationMessage<QJMicroLocationProto::WifiHistogram>;
template class QJMicroLocationMessage<QJMicroLocationProto::RecordingEvent>;
template class QJMicroLocationMessage<QJMicroLocationProto::NowPlaying>;
