// Fuzz target of the message runtime's reader: every primitive over arbitrary bytes.
#include "Platform/PB/PBReader.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PB::Reader r(data, size);
    while (r.hasMoreData()) {
        // After a failed read the key is whatever readVarint() returned; the loop condition alone
        // decides whether to go on.
        uint64_t key = r.readVarint();
        uint32_t type = key & 7;
        // The field number modulo six picks the primitive, so the input itself orders the calls: a
        // key byte of 0x18 is field 3 and reads a zigzag int.
        switch ((key >> 3) % 6) {
        case 0: {
            std::string s;
            r.read(s);
            break;
        }
        case 1: {
            PB::ReaderMark mark;
            if (r.placeMark(mark)) {
                double d;
                r.read(d);
                r.recallMark(mark);
            }
            break;
        }
        case 2: {
            float f;
            r.read(f);
            break;
        }
        case 3:
            r.readSInt32();
            break;
        // Remainders 4 and 5 skip by the key's low three bits, which also reach the undefined wire
        // types 6 and 7.
        default:
            r.skip(uint32_t(key >> 3), type, 0);
        }
    }
    return 0;
}
