// Fuzz target of the replay's decoding of recorded calls: any bytes as a coded invocation (the byte form
// of a recorded call) and as a recording file whose calls are decoded in turn, against the selector table
// of the replay service's own protocols.
#include "Shared/Intersilo/Runtime/QJIntersiloRecordingProxy.h"
#include "Shared/Intersilo/Runtime/QJIntersiloReplayServiceProtocol.h"
#include "Shared/Motion/Msl/JXMsl.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

void decode(const uint8_t* bytes, size_t length) {
    auto coded = QJIntersiloCodedInvocation::fromData(bytes, length);
    if (!coded)
        return;
    (void)QJIntersiloCodedInvocationHasOnlyKinds(*coded, ~0u);
    if (auto invocation = QJIntersiloInvocation::decode(*coded))
        (void)invocation->encode().data();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool sTable = [] {
        QJIntersiloInterface::sharedInterface().extendSelectorInfoWithProtocol(
            QJIntersiloReplayServiceClientProtocol::protocolDescriptor(),
            {&QJIntersiloClientProtocol::protocolDescriptor()});
        return true;
    }();
    (void)sTable;
    decode(data, size);
    static const uint8_t kHeader[8] = {0x6D, 0x53, 0x6C, 0x00, 0xBE, 0xC5, 0x20, 0xE0};
    std::vector<uint8_t> file(kHeader, kHeader + 8);
    file.insert(file.end(), data, data + size);
    JXMsl::Reader reader;
    if (reader.openBuffer(file.data(), file.size())) {
        while (auto item = reader.nextItem()) {
            if (item->intersiloVellumCodingData && item->intersiloVellumCodingData->codedInvocation) {
                const auto& bytes = *item->intersiloVellumCodingData->codedInvocation;
                decode(bytes.data(), bytes.length());
            }
        }
    }
    return 0;
}
