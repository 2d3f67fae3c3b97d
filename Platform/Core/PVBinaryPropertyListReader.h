#pragma once
// The binary property-list reader behind PVPropertyList.h, which also reads a list in place: check()
// goes over the whole list as read() does (the same limits, the same refusals and errors) without making
// a value, and then the list's objects are read one by one from the bytes. A decoder of a format carried
// in a property list (the keyed archive) so makes only the values it returns, not the list's tree first.
// For Platform's own decoders; one reader per list, on one thread.
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pvcore {

class BinaryPropertyListReader {
public:
    BinaryPropertyListReader(const uint8_t* bytes, size_t length, const PVPropertyListLimits& limits,
                             PVError* error);

    // The list's value; null with the error.
    PVTypeRef read();
    // Whether read() would give a value, making none; false with the error read() gives.
    bool check();

    // What PVPropertyListCreateWithData refuses before reading any format: a list beyond limits.maxBytes
    // (false with that error).
    static bool withinSize(size_t length, const PVPropertyListLimits& limits, PVError* error);

    // ---- after check() held: the objects, read in place ----
    enum Kind : uint8_t {
        kBoolean = 0x0,
        kInteger = 0x1,
        kReal = 0x2,
        kDate = 0x3,
        kData = 0x4,
        kASCIIString = 0x5,
        kUTF16String = 0x6,
        kArray = 0xA,
        kDictionary = 0xD,
    };
    struct Object {
        Kind kind;
        uint64_t count = 0; // bytes of data, units of a string, entries of a container
        uint64_t at = 0;    // where its contents (or its references) start
    };
    uint64_t top() const { return fTop; }
    Object object(uint64_t id) const;
    static bool isString(const Object& object) {
        return object.kind == kASCIIString || object.kind == kUTF16String;
    }
    // A container's index-th reference: an array's element; a dictionary's keys, then its values
    // (count + index).
    uint64_t reference(const Object& container, uint64_t index) const;
    // A string's text: in place for ASCII, else converted into scratch.
    std::string_view text(const Object& string, std::string& scratch) const;
    // The value of a scalar (not a container) as read() makes it.
    PVTypeRef scalar(uint64_t id);

private:
    struct Memo {
        PVTypeRef value;
        uint64_t size = 0;   // elements of the expanded tree
        unsigned height = 0; // levels of the expanded tree
        uint8_t state = 0;   // 0 not read, 1 reading, 2 done
        uint8_t kind = 0;    // the marker's kind
    };

    bool start();
    bool readObject(uint64_t id, Memo& result);
    bool decode(uint64_t id, Memo& memo);
    // build false: the child is checked only (while reading, its value is made if it is met again).
    bool readChild(uint64_t refAt, Memo& parent, Memo& child, bool build = true);
    bool decodeDictionary(uint64_t at, uint64_t count, Memo& memo);
    bool readCount(uint8_t marker, uint64_t& at, uint64_t& count) const;
    bool inObjects(uint64_t at, uint64_t n) const { return at <= fTableOffset && n <= fTableOffset - at; }
    Memo& memoFor(uint64_t id);
    bool corrupt(const std::string& what);
    bool tooDeep();
    bool tooMany();
    bool unsupported(const std::string& what);

    const uint8_t* fBytes;
    const uint64_t fLength;
    const PVPropertyListLimits& fLimits;
    const unsigned fMaxDepth;
    PVError* fError;
    bool fBuild = true; // read(): values are made; check(): only their sizes and heights
    unsigned fOffsetSize = 0, fRefSize = 0;
    uint64_t fCount = 0, fTableOffset = 0, fTop = 0;
    unsigned fDepth = 0;
    std::string fScratch; // a string's converted text while checking
    // What was read, by object: a vector sized once for a small list (no hashing, one allocation; while
    // checking, the thread's own, kept from list to list), a node-based table (references stay valid as
    // it grows) for a large one, which may name far more objects than it reaches.
    static constexpr uint64_t kDenseMemoObjects = 256;
    std::vector<Memo> fOwnMemo;
    Memo* fDenseMemo = nullptr;
    std::unordered_map<uint64_t, Memo> fMemo;
};

} // namespace pvcore
