#include "Daemon/Motion/Fall/QJFallServerRegistration.h"

#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVString.h"

#include <cctype>

namespace QJFallServerRegistration {

std::optional<std::string> canonicalUUID(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    std::string out(text);
    for (size_t i = 0; i < out.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? out[i] != '-' : !std::isxdigit(static_cast<unsigned char>(out[i])))
            return std::nullopt;
        out[i] = char(std::toupper(static_cast<unsigned char>(out[i])));
    }
    return out;
}

std::optional<Credentials> parse(std::string_view answer) {
    if (answer.empty() || answer.size() > kMaxAnswerBytes)
        return std::nullopt;
    auto object = PVCast<PVDictionary>(PVJSONCreateWithText(answer));
    if (!object)
        return std::nullopt;
    auto subject = PVCast<PVString>(object->valueForKey("subjectId"));
    auto token = PVCast<PVString>(object->valueForKey("token"));
    if (!subject || !token || token->str().empty() || token->str().size() > kMaxTokenBytes)
        return std::nullopt;
    auto id = canonicalUUID(subject->str());
    if (!id)
        return std::nullopt;
    return Credentials{*id, token->str()};
}

} // namespace QJFallServerRegistration
