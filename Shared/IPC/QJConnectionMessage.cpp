/*
 * Turns packets into messages and back, and answers requests. A received body is split into name,
 * still encoded payload and descriptors, and the payload is decoded only when a getter names the
 * classes it accepts. For sending, createIPCMessage builds the same dictionary again, or passes on
 * bytes encoded beforehand. A request also keeps a reply packet and the connection it came on; the
 * reply functions share these two and clear them after sending, so a request is answered at most
 * once.
 */
#include "Shared/IPC/QJConnectionMessage.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"

#include <fcntl.h>

// A null packet, or one without a body, leaves an empty name, no payload, no descriptors and no
// reply, so hasReply is false.
QJConnectionMessage::QJConnectionMessage(const PVIPCMessageRef& received) {
    if (!received || !received->body())
        return;
    const PVDictionaryRef& body = received->body();
    if (auto name = body->valueForKeyAs<PVString>(kQJConnectionMessageNameKey))
        fName = name->str();
    fInfo = body->valueForKey(kQJConnectionMessageInfoKey);
    // The descriptor array names, by index, the descriptors that came with the packet. Each entry keeps
    // its place: one whose index names no descriptor stays empty (reading it gives -1), so the entries
    // after it are still read at their own positions.
    if (auto indexes = body->valueForKeyAs<PVArray>(kQJConnectionMessageFileDescriptorKey)) {
        const auto& attached = received->descriptors();
        for (const PVTypeRef& item : *indexes) {
            int64_t index = -1;
            auto number = PVCast<PVNumber>(item);
            // With two descriptors attached, the indexes 1, 5, 0 give three entries: the second
            // descriptor, an empty one, the first. An index may repeat; both entries then share
            // one descriptor, and each getFileDescriptor call still returns its own duplicate.
            if (number && number->getSInt64(index) && index >= 0 && size_t(index) < attached.size())
                fFileDescriptors.push_back(attached[size_t(index)]);
            else
                fFileDescriptors.push_back(nullptr);
        }
    }
    if (received->expectsReply()) {
        fReply = PVIPCMessage::createReply(received);
        fRemoteConnection = received->remoteConnection();
    }
}

QJConnectionMessage::QJConnectionMessage(std::string name, const PVTypeRef& object) : fName(std::move(name)) {
    if (object)
        fInfo = PVKeyedArchiveCreateData(object);
}

QJConnectionMessage::QJConnectionMessage(std::string name) : fName(std::move(name)) {}

QJConnectionMessage::QJConnectionMessage(std::string name, PVDataRef info, PVDataRef encodedBody)
    : fName(std::move(name)), fInfo(std::move(info)), fEncodedBody(std::move(encodedBody)) {}

QJConnectionMessage::~QJConnectionMessage() = default;

const QJConnectionMessageClassSet& QJConnectionMessage::defaultClasses() {
    return PVKeyedArchiveDefaultClasses();
}

std::string QJConnectionMessage::clientKindOfName(const std::string& name) {
    // "Health/kQJConnectionMessageMetMinutesQuery" has its slash at 6 and gives "Health". A name
    // that begins with a slash gives "", the same answer as a name without one.
    size_t slash = name.find('/');
    return slash == std::string::npos ? "" : name.substr(0, slash);
}

PVTypeRef QJConnectionMessage::getObject() const {
    return getObjectOfClasses(defaultClasses());
}

PVTypeRef
QJConnectionMessage::getObjectOfAdditionalClasses(const QJConnectionMessageClassSet& classes) const {
    QJConnectionMessageClassSet all = defaultClasses();
    all.insert(classes.begin(), classes.end());
    return getObjectOfClasses(all);
}

PVTypeRef QJConnectionMessage::getObjectOfClass(const std::string& className) const {
    // The set holds this class alone: an archive whose contents also need one of the default
    // classes has to be read with getObjectOfAdditionalClasses.
    return getObjectOfClasses({className});
}

PVTypeRef QJConnectionMessage::getObjectOfClasses(const QJConnectionMessageClassSet& classes) const {
    if (!fInfo)
        return nullptr;
    // The constructor stores whatever value the peer put under the info key, so its type is
    // checked here. A value that is not data gives null without the fault logged for a bad
    // archive.
    auto data = PVCast<PVData>(fInfo);
    if (!data)
        return nullptr;
    PVError error;
    PVTypeRef object = PVKeyedArchiveCopyRootObject(data, classes, &error);
    if (!object)
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                      "The received data object is invalid: %{private}@", error.description.c_str());
    return object;
}

int QJConnectionMessage::getFileDescriptor(int index) const {
    if (index < 0 || size_t(index) >= fFileDescriptors.size() || !fFileDescriptors[size_t(index)])
        return -1;
    return fFileDescriptors[size_t(index)]->duplicate();
}

bool QJConnectionMessage::addFileDescriptor(int fd) {
    // The caller keeps its own fd and may close it at once; the copy is close-on-exec, so programs
    // started later do not inherit it.
    int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0)
        return false;
    fFileDescriptors.push_back(std::make_shared<PVIPCFileDescriptor>(copy));
    fEncodedBody = nullptr; // the descriptors' indexes are part of the dictionary
    return true;
}

PVIPCMessageRef QJConnectionMessage::createIPCMessage(std::string* error) const {
    // The stored bytes win over fName and fInfo, which are not read on this path.
    if (fEncodedBody)
        return PVIPCMessage::createEncoded(fEncodedBody);
    PVStringRef name = PVString::create(fName);
    if (!name) {
        if (error)
            *error = "message name is not valid UTF-8";
        return nullptr;
    }
    PVDictionary::Map entries{{kQJConnectionMessageNameKey, name}};
    if (fInfo)
        entries.emplace(kQJConnectionMessageInfoKey, fInfo);
    // An empty entry (one received without a descriptor) goes out as an index that names none.
    std::vector<PVIPCFileDescriptorRef> attached;
    if (!fFileDescriptors.empty()) {
        std::vector<PVTypeRef> indexes;
        for (const auto& descriptor : fFileDescriptors) {
            // The index is the count attached so far, taken before the push. Entries a, empty, b
            // go out as indexes 0, -1, 1 with a and b attached, and the receiving constructor
            // restores the same three places.
            indexes.push_back(PVNumber::createSInt32(descriptor ? int32_t(attached.size()) : -1));
            if (descriptor)
                attached.push_back(descriptor);
        }
        entries.emplace(kQJConnectionMessageFileDescriptorKey, PVArray::create(std::move(indexes)));
    }
    return PVIPCMessage::create(PVDictionary::create(std::move(entries)), std::move(attached));
}

bool QJConnectionMessage::sendReply(const std::string& name, const PVTypeRef& object) {
    PVDataRef archive = object ? PVKeyedArchiveCreateData(object) : nullptr;
    // Checked before the archive, so a message that cannot be answered logs the fault even when
    // object is null as well.
    if (!fReply) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                      "Unable to send reply, a reply message does not exist.");
        return false;
    }
    if (!archive)
        return false;
    return sendReplyBody(name, archive);
}

bool QJConnectionMessage::sendReplyWithFileDescriptor(const std::string& name, const PVTypeRef& object,
                                                      int fd) {
    if (!fReply) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                      "Unable to send reply, a reply message does not exist.");
        return false;
    }
    const int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    PVDataRef archive = object ? PVKeyedArchiveCreateData(object) : nullptr;
    // Both the duplicate and the archive are needed before the reply is touched, so failing here
    // leaves the request answerable. Nothing owns the duplicate yet, so it is closed by hand.
    if (copy < 0 || !archive) {
        if (copy >= 0)
            close(copy);
        return false;
    }
    PVIPCMessageRef reply = fReply;
    reply->setDescriptors({std::make_shared<PVIPCFileDescriptor>(copy)});
    PVStringRef replyName = PVString::create(name);
    if (!replyName)
        return false;
    reply->setBody(PVDictionary::create(
        {{kQJConnectionMessageNameKey, replyName},
         {kQJConnectionMessageInfoKey, archive},
         {kQJConnectionMessageFileDescriptorKey, PVArray::create({PVNumber::createSInt32(0)})}}));
    if (fRemoteConnection)
        fRemoteConnection->send(reply);
    fReply = nullptr;
    fRemoteConnection = nullptr;
    return true;
}

bool QJConnectionMessage::sendReplyWithInfo(const PVTypeRef& object) {
    // The reply goes out under the request's own name.
    return sendReply(fName, object);
}

bool QJConnectionMessage::sendReply(const std::string& name, const PVDataRef& encodedInfo) {
    if (!fReply) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0,
                      "Unable to send reply, a reply message does not exist.");
        return false;
    }
    return sendReplyBody(name, encodedInfo);
}

// Callers must have checked fReply, which is used here without a test. A null info gives a reply
// that carries only its name; a name that is not valid UTF-8 returns false and leaves the request
// answerable.
bool QJConnectionMessage::sendReplyBody(const std::string& name, const PVTypeRef& info) {
    PVStringRef replyName = PVString::create(name);
    if (!replyName)
        return false;
    PVDictionary::Map entries{{kQJConnectionMessageNameKey, replyName}};
    if (info)
        entries.emplace(kQJConnectionMessageInfoKey, info);
    fReply->setBody(PVDictionary::create(std::move(entries)));
    if (fRemoteConnection)
        fRemoteConnection->send(fReply);
    // Clearing both marks the request as answered: hasReply turns false, and a second reply is
    // refused with the fault.
    fReply = nullptr;
    fRemoteConnection = nullptr;
    return true;
}
