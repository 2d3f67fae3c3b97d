/*
 * Expands PV_COPROCESSOR_REPLY_KINDS into two switches, one giving a type's length and one
 * checking a reply and handing it to its Visitor operation. Because both come from the same list,
 * a kind added there gains its length and its dispatch together, and two kinds sharing a type
 * value would not compile, as case labels must differ.
 */
#include "Daemon/Motion/Utilities/JXMotionCoprocessorReply.h"

namespace JXMotionCoprocessorReply {

Visitor::~Visitor() = default;

size_t lengthOf(uint8_t type) {
    switch (type) {
#define JX_REPLY_LENGTH(kType, kLength, Name, visit)                                                         \
    case kType:                                                                                              \
        return kLength;
        PV_COPROCESSOR_REPLY_KINDS(JX_REPLY_LENGTH)
#undef JX_REPLY_LENGTH
    default:
        return 0;
    }
}

bool visit(Visitor& visitor, const uint8_t* data, size_t length) {
    // Has to come before the switch, which reads data[0].
    if (!data || length == 0)
        return false;
    switch (data[0]) {
// The record lives on this stack frame and only points at the caller's bytes, so a visitor that
// keeps anything must copy it before returning.
#define JX_REPLY_DISPATCH(kType, kLength, Name, visitName)                                                   \
    case kType: {                                                                                            \
        if (length != kLength)                                                                               \
            return false;                                                                                    \
        Name record;                                                                                         \
        record.bytes = data;                                                                                 \
        visitor.visitName(&record);                                                                          \
        return true;                                                                                         \
    }
        PV_COPROCESSOR_REPLY_KINDS(JX_REPLY_DISPATCH)
#undef JX_REPLY_DISPATCH
    default:
        return false;
    }
}

} // namespace JXMotionCoprocessorReply
