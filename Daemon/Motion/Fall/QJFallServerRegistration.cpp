/*
 * Turns a registration answer into credentials through a chain of checks; the first failure
 * returns nothing, so a caller gets both values or neither.
 */
#include "Daemon/Motion/Fall/QJFallServerRegistration.h"

#include "Daemon/Motion/Utilities/QJStudyServerText.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVString.h"

namespace QJFallServerRegistration {

std::optional<std::string> canonicalUUID(std::string_view text) {
    return QJStudyServerText::canonicalUUID(text);
}

std::optional<Credentials> parse(std::string_view answer) {
    // Tested before the JSON reader runs, so an oversized answer is never parsed; exactly 16384
    // bytes still pass.
    if (answer.empty() || answer.size() > kMaxAnswerBytes)
        return std::nullopt;
    auto object = PVCast<PVDictionary>(PVJSONCreateWithText(answer));
    if (!object)
        return std::nullopt;
    auto subject = PVCast<PVString>(object->valueForKey("subjectId"));
    auto token = PVCast<PVString>(object->valueForKey("token"));
    if (!subject || !token || token->str().empty() || token->str().size() > kMaxTokenBytes)
        return std::nullopt;
    // Only the id is normalised; the token is returned exactly as received.
    auto id = canonicalUUID(subject->str());
    if (!id)
        return std::nullopt;
    return Credentials{*id, token->str()};
}

} // namespace QJFallServerRegistration
