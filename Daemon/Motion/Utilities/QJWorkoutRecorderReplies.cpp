/*
 * Turns a study server reply into either a checked registration or a plain dictionary. Both
 * parsers go through one bounded JSON reader, so the same size, depth and element limits hold for
 * either, and a null from that reader means the reply was refused. Nothing is kept between calls.
 */
#include "Daemon/Motion/Utilities/QJWorkoutRecorderReplies.h"

#include "Daemon/Motion/Utilities/QJStudyServerText.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVString.h"

namespace QJWorkoutRecorderReplies {

namespace {

PVDictionaryRef readObject(std::string_view reply) {
    if (reply.empty() || reply.size() > kMaxReplyBytes)
        return nullptr;
    PVJSONLimits limits;
    limits.maxBytes = kMaxReplyBytes;
    limits.maxDepth = 32;
    limits.maxElements = 10000;
    limits.dropNulls = true;
    return PVCast<PVDictionary>(PVJSONCreateWithText(reply, nullptr, limits));
}

bool headerSafe(const std::string& text) {
    if (text.empty() || text.size() > kMaxTokenBytes)
        return false;
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

} // namespace

Registration parseRegistration(std::string_view reply) {
    Registration out;
    PVDictionaryRef object = readObject(reply);
    if (!object)
        return out;
    // Set before the fields are looked at, so an object that has a usable token but no "subjectId"
    // comes back parsed and still not valid().
    out.parsed = true;
    if (auto subject = PVCast<PVString>(object->valueForKey("subjectId")))
        out.subjectId = QJStudyServerText::canonicalUUID(subject->str());
    if (auto token = PVCast<PVString>(object->valueForKey("token")); token && headerSafe(token->str()))
        out.token = token->str();
    return out;
}

PVDictionaryRef parseConfiguration(std::string_view reply) {
    return readObject(reply);
}

} // namespace QJWorkoutRecorderReplies
