// libFuzzer target: the bytes of a study server's registration answer, read as the fall study upload
// reads it. Rules: an accepted answer has a canonical UUID and a non-empty token within its bound.
#include "Daemon/Motion/Fall/QJFallServerRegistration.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace QJFallServerRegistration;
    if (auto c = parse(std::string_view(reinterpret_cast<const char*>(data), size))) {
        if (canonicalUUID(c->subjectId) != c->subjectId)
            pvfuzz::broken("an accepted subject is a canonical UUID");
        if (c->token.empty() || c->token.size() > kMaxTokenBytes)
            pvfuzz::broken("an accepted token is non-empty and bounded");
    }
    return 0;
}
