#pragma once
// The motion coprocessor's replies and their dispatch. A reply is one byte string whose byte 0 is its
// type; every known type has exactly one length (counting the type byte). JXMotionCoprocessorReply::visit
// checks the type and the length and calls the matching operation of a Visitor with a typed view of the
// record; it copies nothing, keeps no state and looks at nothing beyond the type byte. The 39 kinds, their
// lengths and the order of the visitor's operations come from the one declaration in
// Platform/Coprocessor/PVCoprocessorReplyKinds.h. Records are read through their views' bounded
// little-endian reader (JXByteReader.h), never by casting onto packed structures. Any thread; the
// operation runs synchronously on the caller's.
#include "Daemon/Motion/Utilities/JXByteReader.h"
#include "Platform/Coprocessor/PVCoprocessorReplyKinds.h"

#include <cstddef>
#include <cstdint>

namespace JXMotionCoprocessorReply {

// A typed view of one record: the bytes it was dispatched with, exactly kLength of them.
template <uint8_t Type, size_t Length> struct Record {
    static constexpr uint8_t kType = Type;
    static constexpr size_t kLength = Length;
    const uint8_t* bytes = nullptr;
    JXByteReader reader() const { return JXByteReader(bytes, kLength); }
};

#define JX_REPLY_RECORD(kType, kLength, Name, visit)                                                         \
    struct Name : Record<kType, kLength> {};
PV_COPROCESSOR_REPLY_KINDS(JX_REPLY_RECORD)
#undef JX_REPLY_RECORD

class Visitor {
public:
    virtual ~Visitor();
#define JX_REPLY_VISIT(kType, kLength, Name, visit)                                                          \
    virtual void visit(const Name*) {}
    PV_COPROCESSOR_REPLY_KINDS(JX_REPLY_VISIT)
#undef JX_REPLY_VISIT
};

// The declared length of a type, 0 for a value that is no reply kind.
size_t lengthOf(uint8_t type);

// True when the reply was dispatched (its operation has run); false for an empty reply, a type that is
// no kind, or any other length than the kind's.
bool visit(Visitor& visitor, const uint8_t* data, size_t length);

} // namespace JXMotionCoprocessorReply
