// intersilo_recording_dump <file.msl>: prints the recorded intersilo calls of a motion-sensor log, one
// line each: "<time> <from> -> <to> <selector> <type encoding> <argument count>", or "<time> <from> ->
// <to> (not a coded invocation)". Exit status 1 when the file cannot be read as a motion-sensor log.
#include "Shared/Intersilo/Runtime/QJIntersiloInvocation.h"
#include "Shared/Motion/Msl/JXMsl.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <file.msl>\n", argv[0]);
        return 2;
    }
    JXMsl::Reader reader;
    if (!reader.open(argv[1])) {
        fprintf(stderr, "cannot read %s as a motion-sensor log\n", argv[1]);
        return 1;
    }
    while (auto item = reader.nextItem()) {
        if (!item->intersiloVellumCodingData)
            continue;
        const auto& call = *item->intersiloVellumCodingData;
        const char* from = call.fromName ? call.fromName->c_str() : "";
        const char* to = call.toName ? call.toName->c_str() : "";
        std::optional<QJIntersiloCodedInvocation> coded;
        if (call.codedInvocation)
            coded = QJIntersiloCodedInvocation::fromData(call.codedInvocation->data(),
                                                         call.codedInvocation->length());
        if (coded)
            printf("%.3f %s -> %s %s %s %zu\n", item->cftime, from, to, coded->selector.c_str(),
                   coded->typeEncoding.c_str(), coded->arguments.size());
        else
            printf("%.3f %s -> %s (not a coded invocation)\n", item->cftime, from, to);
    }
    return 0;
}
