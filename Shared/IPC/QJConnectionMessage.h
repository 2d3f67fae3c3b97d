#pragma once
// QJConnectionMessage: one message of the client protocol in memory: its name, its payload still encoded
// (decoded on demand, only against the classes the handler allows), the descriptors that came with it,
// and for a request the means to reply once. Messages are held by shared pointer and used on the silo of
// the connection that carries them (the client manager's silo for client connections).
//
// The message dictionary: "kQJConnectionMessageNameKey" (string), "kQJConnectionMessageInfoKey" (the
// payload as a keyed archive, PVKeyedArchive.h) and "kQJConnectionMessageFileDescriptorKey" (an array of
// indexes into the descriptors that travel with the packet).
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVType.h"
#include "Platform/IPC/PVIPCConnection.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <memory>
#include <string>
#include <vector>

class QJConnectionMessage;
using QJConnectionMessageRef = std::shared_ptr<QJConnectionMessage>;
using QJConnectionMessageClassSet = PVKeyedArchiveClassSet;

class QJConnectionMessage {
public:
    // A received message dictionary (with its descriptors and, for a request, its reply).
    explicit QJConnectionMessage(const PVIPCMessageRef& received);
    // An outgoing message; the payload is archived now (no object, or one that cannot be archived, gives
    // no payload).
    QJConnectionMessage(std::string name, const PVTypeRef& object);
    explicit QJConnectionMessage(std::string name);
    // An outgoing message encoded already: info is its payload's archive and encodedBody the message
    // dictionary of name and info as the packet carries it (PVIPCEncodeBody's bytes), sent as they are.
    QJConnectionMessage(std::string name, PVDataRef info, PVDataRef encodedBody);
    ~QJConnectionMessage();
    QJConnectionMessage(const QJConnectionMessage&) = delete;
    QJConnectionMessage& operator=(const QJConnectionMessage&) = delete;

    const std::string& name() const { return fName; }

    // The payload decoded with the default classes, the default classes plus others, one class alone, or
    // exactly the given set. Null without a payload, and null (with the fault "The received data object is
    // invalid") when it does not decode.
    PVTypeRef getObject() const;
    PVTypeRef getObjectOfAdditionalClasses(const QJConnectionMessageClassSet& classes) const;
    PVTypeRef getObjectOfClass(const std::string& className) const;
    PVTypeRef getObjectOfClasses(const QJConnectionMessageClassSet& classes) const;

    // A new descriptor for the one at index (the caller closes it); -1 when there is none.
    int getFileDescriptor(int index) const;
    // Attaches a duplicate of fd to an outgoing message (which is encoded again); false when it cannot be
    // duplicated.
    bool addFileDescriptor(int fd);

    bool hasReply() const { return fReply != nullptr; }
    // Archives object and sends it as the reply named name; false (nothing sent) without a reply to give
    // (fault "Unable to send reply, a reply message does not exist.") or without an object (the request
    // stays answerable).
    bool sendReply(const std::string& name, const PVTypeRef& object);
    bool sendReplyWithInfo(const PVTypeRef& object);
    // As sendReply, with a duplicate of fd attached (index 0 of the reply's descriptors); false (nothing
    // sent) when fd cannot be duplicated.
    bool sendReplyWithFileDescriptor(const std::string& name, const PVTypeRef& object, int fd);
    // Sends an already encoded payload value as the reply.
    bool sendReply(const std::string& name, const PVDataRef& encodedInfo);

    // The payload value as it travels (null without one).
    const PVTypeRef& info() const { return fInfo; }
    // The encoded message dictionary of a message made encoded (null otherwise): one buffer for every
    // connection it is sent on.
    const PVDataRef& encodedBody() const { return fEncodedBody; }
    // The message dictionary and descriptors for sending; null (with the reason) when it cannot be built.
    PVIPCMessageRef createIPCMessage(std::string* error = nullptr) const;

    // The client kind of a first message: the text before the first "/" of name, or "" without one.
    static std::string clientKindOfName(const std::string& name);
    // The default classes (array, dictionary, string, data, date, number), built once per process.
    static const QJConnectionMessageClassSet& defaultClasses();

private:
    bool sendReplyBody(const std::string& name, const PVTypeRef& info);

    std::string fName;
    PVIPCConnectionRef fRemoteConnection;
    PVIPCMessageRef fReply;
    PVTypeRef fInfo;
    PVDataRef fEncodedBody;
    std::vector<PVIPCFileDescriptorRef> fFileDescriptors;
};
