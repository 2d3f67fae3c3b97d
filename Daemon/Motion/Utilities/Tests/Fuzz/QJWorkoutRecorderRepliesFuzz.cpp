// The study server's answers, both readers: no crash, and what a registration keeps obeys its rules (an
// upper-case UUID, a header-safe token of bounded length); a configuration is an object or nothing.
#include "Daemon/Motion/Utilities/QJStudyServerText.h"
#include "Daemon/Motion/Utilities/QJWorkoutRecorderReplies.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto registration = QJWorkoutRecorderReplies::parseRegistration(text);
    if (!registration.parsed && (registration.subjectId || registration.token))
        pvfuzz::broken("fields kept from an answer that did not parse");
    if (registration.subjectId) {
        const std::string& id = *registration.subjectId;
        if (id.size() != 36 || QJStudyServerText::canonicalUUID(id) != id)
            pvfuzz::broken("the subject identifier is not a canonical UUID");
    }
    if (registration.token) {
        const std::string& token = *registration.token;
        if (token.empty() || token.size() > QJWorkoutRecorderReplies::kMaxTokenBytes)
            pvfuzz::broken("the token's length is out of bounds");
        for (unsigned char c : token)
            if (c < 0x20 || c > 0x7e)
                pvfuzz::broken("the token holds a byte a header cannot carry");
    }
    PVDictionaryRef configuration = QJWorkoutRecorderReplies::parseConfiguration(text);
    if (configuration && size > QJWorkoutRecorderReplies::kMaxReplyBytes)
        pvfuzz::broken("an answer beyond the cap was read");
    return 0;
}
