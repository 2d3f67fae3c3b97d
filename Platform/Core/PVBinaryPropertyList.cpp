// The binary property-list format ("bplist00"): objects, then a table of their offsets, then a 32-byte
// trailer (offset size, reference size, object count, top object, table offset), all big-endian.
// Written by hand: libplist 2.2 cannot tell an unsigned 64-bit integer of 2^63 or more from a negative
// one when writing, so such values would not survive a round trip.
#include "Platform/Core/PVBinaryPropertyListReader.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyListCodecs.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVTextEncoding.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pvcore {
namespace {

// ---- writing ----

struct Node {
    // Null marks a node that is pure text. String values become such nodes as well as dictionary
    // keys, because flatten sends both through addKey.
    const PVType* value;
    std::string_view key; // for key nodes (value null): text of the value being written
    // Children (dictionaries: keys, then values): fRefs[refStart, refStart + refCount).
    size_t refStart = 0;
    // For a dictionary this is twice the number of entries, so encode halves it for the marker.
    size_t refCount = 0;
    uint64_t offset = 0; // where its bytes start, once written
};

// What the writer has met already, by key: a list searched in order while it is short (a message of the
// connection layer holds a handful of objects, where hashing and a node per entry cost more than the
// search; held in place, so a small message allocates nothing for it), a hash table once it grows.
// Pointers from find() last until the next add().
template <class Key> class SeenTable {
public:
    // The caller may write through the pointer; flatten does so to replace kInProgress with the
    // final id.
    uint64_t* find(const Key& key) {
        if (fSmall) {
            for (size_t i = 0; i < fListSize; ++i)
                if (fList[i].first == key)
                    return &fList[i].second;
            return nullptr;
        }
        auto it = fMap.find(key);
        return it == fMap.end() ? nullptr : &it->second;
    }
    // key must not be present yet.
    void add(const Key& key, uint64_t value) {
        if (fSmall && fListSize < kSmall) {
            fList[fListSize++] = {key, value};
            return;
        }
        // The seventeenth key moves the whole list into the map and then falls through to be added
        // there itself. The table does not go back to the list afterwards.
        if (fSmall) {
            fMap.reserve(4 * kSmall);
            fMap.insert(fList, fList + fListSize);
            fListSize = 0;
            fSmall = false;
        }
        fMap.emplace(key, value);
    }

private:
    static constexpr size_t kSmall = 16;
    bool fSmall = true;
    size_t fListSize = 0;
    std::pair<Key, uint64_t> fList[kSmall];
    std::unordered_map<Key, uint64_t> fMap;
};

// Writes one value in two passes. flatten walks the value and gives each distinct object an id,
// which is its index in fNodes; encode then emits the nodes in that order. The number of objects
// must be known before the first container is written, because it decides how wide a reference is.
// The collected state is not reset, so one writer serves one call of write.
class BinaryWriter {
public:
    explicit BinaryWriter(PVError* error) : fError(error) {
        // Room for a message of the connection layer at once, so that one grows no vectors.
        fNodes.reserve(64);
        fRefs.reserve(64);
        fScratch.reserve(32);
    }

    // top must not be null, since flatten asks it for its kind. A failure while flattening leaves
    // out untouched; one while encoding leaves it partly filled.
    bool write(const PVTypeRef& top, std::vector<uint8_t>& out) {
        uint64_t topId;
        if (!flatten(top.get(), 0, topId))
            return false;
        const uint64_t count = fNodes.size();
        const unsigned refSize = count <= 0xFF ? 1 : count <= 0xFFFF ? 2 : count <= 0xFFFFFFFFull ? 4 : 8;
        // Room for everything at once: markers, references and offsets take a few bytes per object
        // beyond the text and data counted while flattening.
        out.clear();
        // This is an estimate, not a bound: a child shared by many containers is counted once but
        // referenced many times, and the vector then grows as usual.
        out.reserve(8 + fPayloadBytes + count * (2 + 2 * refSize + 8) + 32);
        out.insert(out.end(), {'b', 'p', 'l', 'i', 's', 't', '0', '0'});
        for (Node& n : fNodes) {
            n.offset = out.size();
            if (!encode(n, refSize, out))
                return false;
        }
        // For {"a": true} the dictionary takes three bytes at 8, the key two at 11 and the boolean
        // one at 13, so the table starts at 14 and holds 8, 11, 13. With the trailer the list is
        // 49 bytes long.
        const uint64_t tableOffset = out.size();
        // Each object starts before the table, so a width that holds the table's offset holds all
        // the entries.
        const unsigned offsetSize = sizeFor(tableOffset);
        for (const Node& n : fNodes)
            putBE(out, n.offset, offsetSize);
        // The first six bytes stay zero. The two sizes sit at 6 and 7, and the three 64-bit fields
        // at 8, 16 and 24, where start() looks for them.
        uint8_t trailer[32] = {};
        trailer[6] = uint8_t(offsetSize);
        trailer[7] = uint8_t(refSize);
        const uint64_t tail[3] = {count, topId, tableOffset};
        for (unsigned field = 0; field < 3; ++field)
            for (unsigned i = 0; i < 8; ++i)
                trailer[8 + 8 * field + i] = uint8_t(tail[field] >> (8 * (7 - i)));
        out.insert(out.end(), trailer, trailer + 32);
        return true;
    }

private:
    static unsigned sizeFor(uint64_t v) {
        return v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
    }

    static void putBE(std::vector<uint8_t>& out, uint64_t v, unsigned size) {
        for (unsigned i = size; i-- > 0;)
            out.push_back(uint8_t(v >> (8 * i)));
    }

    // Counts up to 14 fit in the marker's low half. From 15 on that half is 0xF and an integer
    // object follows: an ASCII string of 300 characters starts 0x5F 0x11 0x01 0x2C. readCount is
    // the inverse.
    static void putMarker(std::vector<uint8_t>& out, uint8_t kind, uint64_t count) {
        if (count < 15) {
            out.push_back(uint8_t(kind | count));
            return;
        }
        out.push_back(uint8_t(kind | 0x0F));
        unsigned size = sizeFor(count);
        out.push_back(uint8_t(0x10 | (size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3)));
        putBE(out, count, size);
    }

    static void putDouble(std::vector<uint8_t>& out, uint8_t marker, double d) {
        uint64_t bits;
        // Copying the bit pattern into an integer lets putBE fix the byte order whatever the host
        // uses; 1.0 is written as 0x3F 0xF0 and six zero bytes.
        memcpy(&bits, &d, 8);
        out.push_back(marker);
        putBE(out, bits, 8);
    }

    bool putString(std::vector<uint8_t>& out, std::string_view s) {
        bool ascii = true;
        for (unsigned char c : s)
            ascii = ascii && c < 0x80;
        // One non-ASCII byte makes the whole string UTF-16, since the marker names a single
        // encoding for all of it.
        if (ascii) {
            putMarker(out, 0x50, s.size());
            out.insert(out.end(), s.begin(), s.end());
            return true;
        }
        // UTF-16BE; the text is valid UTF-8 (PVString guarantees it).
        std::vector<uint16_t> units;
        for (size_t i = 0; i < s.size();) {
            auto c = uint8_t(s[i]);
            uint32_t cp;
            // The lead byte tells how many continuation bytes follow, and each of those adds six
            // bits. There is no bounds check on s[i + k], so this relies on the text being valid
            // UTF-8.
            int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
            cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
            for (int k = 1; k <= extra; ++k)
                cp = (cp << 6) | (uint8_t(s[i + size_t(k)]) & 0x3F);
            i += size_t(extra) + 1;
            // Code points beyond 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600,
            // whose upper ten bits give 0xD83D and lower ten 0xDE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                units.push_back(uint16_t(0xD800 | (cp >> 10)));
                units.push_back(uint16_t(0xDC00 | (cp & 0x3FF)));
            } else {
                units.push_back(uint16_t(cp));
            }
        }
        // The count is in 16-bit units, not bytes or characters, so a surrogate pair counts as
        // two.
        putMarker(out, 0x60, units.size());
        for (uint16_t u : units)
            putBE(out, u, 2);
        return true;
    }

    bool encode(const Node& n, unsigned refSize, std::vector<uint8_t>& out) {
        if (!n.value)
            return putString(out, n.key);
        switch (n.value->typeID()) {
        case kPVStringTypeID:
            return putString(out, static_cast<const PVString*>(n.value)->str());
        case kPVBooleanTypeID:
            out.push_back(static_cast<const PVBoolean*>(n.value)->value() ? 0x09 : 0x08);
            return true;
        case kPVNumberTypeID: {
            auto* num = static_cast<const PVNumber*>(n.value);
            double d;
            // Asked before the integer getters so that a floating number with a whole value, such
            // as 2.0, stays a real in the list.
            if (num->isFloatType()) {
                num->getDouble(d);
                putDouble(out, 0x23, d);
                return true;
            }
            int64_t s;
            if (num->getSInt64(s)) {
                // A negative number takes the full eight bytes because the reader treats shorter
                // integers as unsigned: -1 in one byte would come back as 255.
                if (s < 0) {
                    out.push_back(0x13);
                    putBE(out, uint64_t(s), 8);
                } else {
                    unsigned size = sizeFor(uint64_t(s));
                    out.push_back(uint8_t(0x10 | (size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3)));
                    putBE(out, uint64_t(s), size);
                }
                return true;
            }
            // 2^63 and above: a 128-bit integer whose high half is zero, as the readers expect.
            uint64_t u;
            num->getUInt64(u);
            out.push_back(0x14);
            putBE(out, 0, 8);
            putBE(out, u, 8);
            return true;
        }
        case kPVDateTypeID:
            putDouble(out, 0x33, static_cast<const PVDate*>(n.value)->absoluteTime());
            return true;
        case kPVDataTypeID: {
            auto* data = static_cast<const PVData*>(n.value);
            putMarker(out, 0x40, data->length());
            out.insert(out.end(), data->bytes(), data->bytes() + data->length());
            return true;
        }
        case kPVArrayTypeID:
            putMarker(out, 0xA0, n.refCount);
            break;
        case kPVDictionaryTypeID:
            putMarker(out, 0xD0, n.refCount / 2);
            break;
        case kPVNoTypeID:
            return fail(fError, kPVPropertyListWriteInvalidError, "value of no kind");
        }
        // Arrays and dictionaries meet here after their markers. Their references already lie in
        // fRefs in file order, keys before values for a dictionary.
        for (size_t i = n.refStart; i < n.refStart + n.refCount; ++i)
            putBE(out, fRefs[i], refSize);
        return true;
    }

    // Equal text gets one node, whether it comes from a key or a string value and however many
    // objects hold it. The table and the node keep views, not copies, so the value being written
    // must stay alive and unchanged until write returns.
    uint64_t addKey(std::string_view key) {
        if (const uint64_t* known = fStrings.find(key))
            return *known;
        const uint64_t id = fNodes.size();
        fStrings.add(key, id);
        fPayloadBytes += 2 * key.size(); // UTF-16 at worst
        fNodes.push_back(Node{nullptr, key});
        return id;
    }

    // Gives v an id, adding nodes for it and everything below it that was not met before. Objects
    // other than strings are matched by address, so two separate numbers with the same value get
    // two nodes. After a failure the scratch list and the in-progress marks stay as they are, and
    // the writer is of no further use.
    bool flatten(const PVType* v, unsigned depth, uint64_t& id) {
        if (depth >= kMaxWriteDepth)
            return fail(fError, kPVPropertyListWriteInvalidError, "value nested too deeply to write");
        // Shared values are written once; a container met again while it is being written contains
        // itself, which no property list can express.
        if (const uint64_t* known = fIds.find(v)) {
            if (*known == kInProgress)
                return fail(fError, kPVPropertyListWriteInvalidError, "container contains itself");
            id = *known;
            return true;
        }
        if (v->typeID() == kPVStringTypeID) {
            id = addKey(static_cast<const PVString*>(v)->str());
            // Remembering the address as well lets the next meeting with this same string object
            // skip the search by text.
            fIds.add(v, id);
            return true;
        }
        // The node is added before its children, so a container's id is lower than those of the
        // children first met inside it, and the top value gets id 0.
        id = fNodes.size();
        fNodes.push_back(Node{v, {}});
        fIds.add(v, kInProgress);
        if (v->typeID() == kPVDataTypeID)
            fPayloadBytes += static_cast<const PVData*>(v)->length();
        // Children's ids gather on fScratch above base (each nested container takes its own ids back
        // off before it returns), then move to fRefs in the order they are written: ids are handed
        // out in the order met, a dictionary's key before its value.
        const size_t base = fScratch.size();
        if (v->typeID() == kPVArrayTypeID) {
            for (const auto& e : *static_cast<const PVArray*>(v)) {
                uint64_t child;
                if (!flatten(e.get(), depth + 1, child))
                    return false;
                fScratch.push_back(child);
            }
            // The node is looked up by index again because flattening the children may have grown
            // fNodes and moved its elements.
            fNodes[id].refStart = fRefs.size();
            fNodes[id].refCount = fScratch.size() - base;
            fRefs.insert(fRefs.end(), fScratch.begin() + ptrdiff_t(base), fScratch.end());
        } else if (v->typeID() == kPVDictionaryTypeID) {
            auto* dict = static_cast<const PVDictionary*>(v);
            for (const auto& [key, value] : *dict) {
                fScratch.push_back(addKey(key));
                uint64_t child;
                if (!flatten(value.get(), depth + 1, child))
                    return false;
                fScratch.push_back(child);
            }
            // The scratch list alternates keys and values, while the format wants all the keys
            // first. For {"a": 1, "b": 2} the dictionary is 0 and the scratch list 1, 2, 3, 4,
            // which goes to fRefs as 1, 3, 2, 4.
            const size_t pairs = (fScratch.size() - base) / 2;
            fNodes[id].refStart = fRefs.size();
            fNodes[id].refCount = 2 * pairs;
            for (size_t i = 0; i < pairs; ++i)
                fRefs.push_back(fScratch[base + 2 * i]);
            for (size_t i = 0; i < pairs; ++i)
                fRefs.push_back(fScratch[base + 2 * i + 1]);
        }
        // The parent's ids lie below base and must survive; the parent pushes this container's own
        // id once the call returns.
        fScratch.resize(base);
        *fIds.find(v) = id;
        return true;
    }

    // Cannot clash with a real id, since ids are indexes into fNodes.
    static constexpr uint64_t kInProgress = std::numeric_limits<uint64_t>::max();
    PVError* fError;
    std::vector<Node> fNodes;
    std::vector<uint64_t> fRefs;    // every container's children, each container's in one run
    std::vector<uint64_t> fScratch; // ids of the children met so far, per container being flattened
    SeenTable<const PVType*> fIds;
    size_t fPayloadBytes = 0; // text and data bytes of the objects met
    SeenTable<std::string_view> fStrings;
};

// size may be at most 8; with more, the leading bytes would be shifted out. The bytes 0x01 0x2C
// give 300.
uint64_t be(const uint8_t* p, unsigned size) {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Eight bytes at a time: a list's keys and names are most of what it reads.
bool isASCII(const uint8_t* p, uint64_t n) {
    uint64_t i = 0;
    for (; n - i >= 8; i += 8) {
        uint64_t word;
        // Objects start at arbitrary offsets, so the word is copied out rather than read through a
        // cast pointer that may be misaligned. The mask then tests the top bit of all eight bytes
        // at once.
        memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull)
            return false;
    }
    for (; i < n; ++i)
        if (p[i] >= 0x80)
            return false;
    return true;
}

// Appends to out, so callers clear it first. A low surrogate on its own, or a high one without a
// low one after it, fails, and out may then hold the text before it.
bool utf16ToUtf8(const uint8_t* p, uint64_t units, std::string& out) {
    out.reserve(size_t(units));
    for (uint64_t i = 0; i < units; ++i) {
        uint32_t cp = uint32_t(p[2 * i] << 8 | p[2 * i + 1]);
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= units)
                return false;
            uint32_t lo = uint32_t(p[2 * i + 2] << 8 | p[2 * i + 3]);
            if (lo < 0xDC00 || lo > 0xDFFF)
                return false;
            // The inverse of the split in putString: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200,
            // which is U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            ++i;
        }
        PVAppendUTF8(out, cp);
    }
    return true;
}

} // namespace

// ---- reading ----

BinaryPropertyListReader::BinaryPropertyListReader(const uint8_t* bytes, size_t length,
                                                   const PVPropertyListLimits& limits, PVError* error)
    // The reader recurses once per level: a caller's larger limit is held to what the stack can take.
    : fBytes(bytes), fLength(length), fLimits(limits), fMaxDepth(std::min(limits.maxDepth, kMaxReadDepth)),
      fError(error) {}

// The limit is inclusive, and no byte of the list is looked at, so this can be asked before a
// reader exists.
bool BinaryPropertyListReader::withinSize(size_t length, const PVPropertyListLimits& limits, PVError* error) {
    if (length <= limits.maxBytes)
        return true;
    return fail(error, kPVPropertyListReadTooLargeError,
                "property list of " + std::to_string(length) + " bytes exceeds the limit");
}

PVTypeRef BinaryPropertyListReader::read() {
    fBuild = true;
    if (!start())
        return nullptr;
    // Lists with few objects keep their memos in an array indexed by id; for larger ones memoFor
    // uses fMemo and adds an entry when an id is first met.
    if (fCount <= kDenseMemoObjects) {
        fOwnMemo.resize(size_t(fCount));
        fDenseMemo = fOwnMemo.data();
    }
    Memo m;
    if (!readObject(fTop, m))
        return nullptr;
    if (m.height > fMaxDepth)
        return tooDeep(), nullptr;
    return m.value;
}

// Walks the list with the same code and limits as read() but makes no values. Once it succeeds,
// object(), reference(), text() and scalar() can be used on the ids the walk reached.
bool BinaryPropertyListReader::check() {
    fBuild = false;
    if (!start())
        return false;
    // Nothing of a check outlives it, and no check runs inside another on its thread.
    thread_local std::vector<Memo> tMemo;
    if (fCount <= kDenseMemoObjects) {
        // Entries of an earlier check must be wiped, or objects of this list would count as
        // already done. The vector keeps its capacity, so later checks on the thread seldom
        // allocate.
        tMemo.assign(size_t(fCount), Memo{});
        fDenseMemo = tMemo.data();
    }
    Memo m;
    if (!readObject(fTop, m))
        return false;
    if (m.height > fMaxDepth)
        return tooDeep();
    return true;
}

// Reads the trailer and settles the facts the rest relies on without testing again: the offset
// table lies wholly before the trailer, and an id below fCount has an entry in it.
bool BinaryPropertyListReader::start() {
    // The smallest list is 42 bytes: the header, a one-byte object, a one-byte offset and the
    // trailer. Testing the length first keeps the trailer's address inside the input.
    if (fLength < 8 + 1 + 1 + 32 || memcmp(fBytes, "bplist00", 8) != 0)
        return corrupt("not a binary property list of version 00");
    const uint8_t* t = fBytes + fLength - 32;
    fOffsetSize = t[6];
    fRefSize = t[7];
    fCount = be(t + 8, 8);
    fTop = be(t + 16, 8);
    fTableOffset = be(t + 24, 8);
    const uint64_t objectsEnd = fLength - 32;
    if (fOffsetSize < 1 || fOffsetSize > 8 || fRefSize < 1 || fRefSize > 8)
        return corrupt("bad integer sizes in the trailer");
    // The order matters: the subtraction cannot wrap once the table is known to start at or before
    // objectsEnd. Dividing the room by the entry size, instead of multiplying the count, keeps a
    // huge count from overflowing.
    if (fTableOffset < 9 || fTableOffset > objectsEnd || fCount == 0 ||
        fCount > (objectsEnd - fTableOffset) / fOffsetSize || fTop >= fCount)
        return corrupt("bad offset table");
    // One-byte references can name 256 objects, two-byte ones 65536. Eight-byte references are
    // left out because a shift by 64 is undefined.
    if (fRefSize < 8 && fCount > (uint64_t(1) << (8 * fRefSize)))
        return corrupt("more objects than references can name");
    // Every object of a well-formed list is reachable and counts at least once.
    if (fCount > fLimits.maxElements)
        return tooMany();
    return true;
}

bool BinaryPropertyListReader::corrupt(const std::string& what) {
    return fail(fError, kPVPropertyListReadCorruptError, "binary property list: " + what);
}
bool BinaryPropertyListReader::tooDeep() {
    return fail(fError, kPVPropertyListReadTooDeepError, "property list nested deeper than the limit");
}
bool BinaryPropertyListReader::tooMany() {
    return fail(fError, kPVPropertyListReadTooManyElementsError, "property list has more elements than the limit");
}
bool BinaryPropertyListReader::unsupported(const std::string& what) {
    return fail(fError, kPVPropertyListReadUnsupportedError, "binary property list: unsupported " + what);
}

BinaryPropertyListReader::Memo& BinaryPropertyListReader::memoFor(uint64_t id) {
    return fCount <= kDenseMemoObjects ? fDenseMemo[size_t(id)] : fMemo[id];
}

// On entry at is just past the marker; on success it is at the first byte of the contents. After
// 0x5F, the bytes 0x11 0x01 0x2C give a count of 300 and move at by three. Whether that many
// contents fit is left to the caller.
bool BinaryPropertyListReader::readCount(uint8_t marker, uint64_t& at, uint64_t& count) const {
    count = marker & 0x0F;
    if (count != 0x0F)
        return true;
    if (!inObjects(at, 1))
        return false;
    uint8_t m = fBytes[at++];
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3)
        return false;
    unsigned size = 1u << (m & 0x0F);
    if (!inObjects(at, size))
        return false;
    count = be(fBytes + at, size);
    at += size;
    return true;
}

// Decodes an object once and answers later references from its memo. State 1 means its decoding is
// still under way further up the stack, so meeting it again is a cycle; state 2 means done. A
// failure leaves state 1 behind, which does no harm because the whole read is given up.
bool BinaryPropertyListReader::readObject(uint64_t id, Memo& result) {
    Memo& memo = memoFor(id);
    // Done, unless a value is wanted of an object only checked (a dictionary's key): that one is read
    // again, as it was the first time.
    if (memo.state == 2 && (memo.value || !fBuild)) {
        result = memo;
        return true;
    }
    if (memo.state == 1)
        return corrupt("object contains itself");
    if (++fDepth > fMaxDepth)
        return tooDeep();
    memo.state = 1;
    bool ok = decode(id, memo);
    --fDepth;
    if (!ok)
        return false;
    memo.state = 2;
    result = memo;
    return true;
}

// Decodes the object with this id into memo. id must be below fCount. Limits on size and depth are
// not tested here but in readChild and readObject.
bool BinaryPropertyListReader::decode(uint64_t id, Memo& memo) {
    uint64_t at = be(fBytes + fTableOffset + id * fOffsetSize, fOffsetSize);
    // Objects lie between the eight-byte header and the offset table, so an offset into either is
    // refused before the marker is read.
    if (at < 8 || at >= fTableOffset)
        return corrupt("object offset out of range");
    const uint8_t marker = fBytes[at++];
    // An object counts itself as one element and one level; readChild adds what lies below.
    memo.size = 1;
    memo.height = 1;
    memo.kind = uint8_t(marker >> 4);
    switch (marker >> 4) {
    case 0x0:
        if (marker == 0x08 || marker == 0x09) {
            if (fBuild)
                memo.value = PVBoolean::create(marker == 0x09);
            return true;
        }
        return unsupported("null or fill object");
    case 0x1: {
        unsigned size = 1u << (marker & 0x0F);
        if ((marker & 0x0F) > 4 || !inObjects(at, size))
            return corrupt("bad integer");
        // A 16-byte integer is accepted if its value fits 64 bits: the high half must be all
        // zeros, or all ones with the low half's top bit set, which is plain sign extension. The
        // first form is how the writer stores 2^63 and above.
        if (size == 16) {
            uint64_t hi = be(fBytes + at, 8), lo = be(fBytes + at + 8, 8);
            if (hi == 0) {
                if (fBuild)
                    memo.value = lo > uint64_t(INT64_MAX) ? PVNumber::createUInt64(lo)
                                                          : PVNumber::createSInt64(int64_t(lo));
            } else if (hi == ~uint64_t(0) && (lo >> 63)) {
                if (fBuild)
                    memo.value = PVNumber::createSInt64(int64_t(lo));
            } else {
                return unsupported("integer beyond 64 bits");
            }
        } else if (fBuild) {
            uint64_t v = be(fBytes + at, size);
            // 1, 2 and 4 bytes are unsigned; 8 bytes are signed.
            memo.value = PVNumber::createSInt64(int64_t(v));
        }
        return true;
    }
    case 0x2: {
        unsigned size = 1u << (marker & 0x0F);
        if ((size != 4 && size != 8) || !inObjects(at, size))
            return corrupt("bad real");
        if (!fBuild)
            return true;
        if (size == 4) {
            auto bits = uint32_t(be(fBytes + at, 4));
            float f;
            memcpy(&f, &bits, 4);
            memo.value = PVNumber::createDouble(f);
        } else {
            uint64_t bits = be(fBytes + at, 8);
            double d;
            memcpy(&d, &bits, 8);
            memo.value = PVNumber::createDouble(d);
        }
        return true;
    }
    case 0x3: {
        if (marker != 0x33 || !inObjects(at, 8))
            return corrupt("bad date");
        if (!fBuild)
            return true;
        uint64_t bits = be(fBytes + at, 8);
        double d;
        memcpy(&d, &bits, 8);
        memo.value = PVDate::create(d);
        return true;
    }
    case 0x4:
    case 0x5:
    case 0x6: {
        uint64_t count;
        if (!readCount(marker, at, count))
            return corrupt("bad length");
        const uint64_t unit = (marker >> 4) == 0x6 ? 2 : 1;
        // The division comes first so that count * unit cannot wrap: a count of 2^63 two-byte
        // units would multiply to 0 and seem to fit.
        if (count > fTableOffset / unit || !inObjects(at, count * unit))
            return corrupt("contents run past the object area");
        const uint8_t* p = fBytes + at;
        if ((marker >> 4) == 0x4) {
            if (fBuild)
                memo.value = PVData::create(p, size_t(count));
            return true;
        }
        if ((marker >> 4) == 0x5) {
            if (!isASCII(p, count))
                return corrupt("non-ASCII byte in an ASCII string");
            if (fBuild)
                memo.value = PVString::create(std::string_view(reinterpret_cast<const char*>(p), size_t(count)));
        } else {
            // The conversion runs in a check too, since it is what finds broken surrogate pairs.
            fScratch.clear();
            if (!utf16ToUtf8(p, count, fScratch))
                return corrupt("malformed UTF-16 string");
            if (fBuild)
                memo.value = PVString::create(fScratch);
        }
        // ASCII and well-formed UTF-16 always make valid UTF-8: the check makes no string.
        return !fBuild || memo.value || corrupt("malformed string");
    }
    case 0x8:
        return unsupported("UID object");
    case 0xA:
    case 0xD: {
        uint64_t count;
        if (!readCount(marker, at, count))
            return corrupt("bad length");
        const bool dict = (marker >> 4) == 0xD;
        const uint64_t refs = dict ? 2 : 1;
        // As with strings, the count is bounded before it is multiplied. This also bounds the
        // reserve below by the size of the input, not by whatever count the list claims.
        if (count > fTableOffset / (refs * fRefSize) || !inObjects(at, count * refs * fRefSize))
            return corrupt("references run past the object area");
        if (dict)
            return decodeDictionary(at, count, memo);
        std::vector<PVTypeRef> values;
        if (fBuild)
            values.reserve(size_t(count));
        for (uint64_t i = 0; i < count; ++i) {
            Memo child;
            if (!readChild(at + i * fRefSize, memo, child))
                return false;
            if (fBuild)
                values.push_back(std::move(child.value));
        }
        if (fBuild)
            memo.value = PVArray::create(std::move(values));
        return true;
    }
    default:
        return unsupported("object kind " + std::to_string(marker >> 4));
    }
}

// Reads the object a reference names and adds it to the parent's totals. build set to false asks
// for a check of this child alone; it cannot turn building on during a check.
bool BinaryPropertyListReader::readChild(uint64_t refAt, Memo& parent, Memo& child, bool build) {
    uint64_t ref = be(fBytes + refAt, fRefSize);
    if (ref >= fCount)
        return corrupt("reference to a missing object");
    const bool building = fBuild;
    fBuild = building && build;
    const bool read = readObject(ref, child);
    // Restored before the result is tested, so a failed child does not leave the mode changed.
    fBuild = building;
    if (!read)
        return false;
    // A shared child adds its full size at each reference, though it is decoded once. An array of
    // three numbers has size 4, and an array naming it twice has size 9. Without this a short list
    // of nested, repeated references could stand for a huge value and still pass.
    parent.size += child.size;
    parent.height = std::max(parent.height, child.height + 1);
    if (parent.size > fLimits.maxElements)
        return tooMany();
    // A child answered from its memo did not pass through the depth count at this level, so its
    // height is added here. A parent at level 3 with a child of height 2 has height 3 and reaches
    // level 5.
    if (parent.height + fDepth - 1 > fMaxDepth)
        return tooDeep();
    return true;
}

bool BinaryPropertyListReader::decodeDictionary(uint64_t at, uint64_t count, Memo& memo) {
    PVDictionary::Map entries;
    for (uint64_t i = 0; i < count; ++i) {
        // A key is checked, and its text goes into the entry as it is: no string value is made for it.
        Memo key, value;
        // Keys fill the first count references and values the next count. With two entries and
        // references 1, 3, 2, 4, key 1 goes with value 2 and key 3 with value 4.
        if (!readChild(at + i * fRefSize, memo, key, false) ||
            !readChild(at + (count + i) * fRefSize, memo, value))
            return false;
        if (key.kind != kASCIIString && key.kind != kUTF16String)
            return corrupt("dictionary key is not a string");
        // The key's text is taken after the value is read, because reading a UTF-16 value
        // overwrites fScratch. If a key occurs twice, the later entry wins, though both count
        // towards the element limit.
        if (fBuild)
            entries.insert_or_assign(std::string(text(object(be(fBytes + at + i * fRefSize, fRefSize)), fScratch)),
                                     std::move(value.value));
    }
    if (fBuild)
        memo.value = PVDictionary::create(std::move(entries));
    return true;
}

// Finds an object's kind, count and contents without testing offsets or lengths, so id must name
// an object that a read or check has already accepted.
BinaryPropertyListReader::Object BinaryPropertyListReader::object(uint64_t id) const {
    uint64_t at = be(fBytes + fTableOffset + id * fOffsetSize, fOffsetSize);
    const uint8_t marker = fBytes[at++];
    Object o{Kind(marker >> 4)};
    switch (o.kind) {
    case kData:
    case kASCIIString:
    case kUTF16String:
    case kArray:
    case kDictionary:
        readCount(marker, at, o.count);
        break;
    default:
        break;
    }
    // For kinds without a count this is the byte right after the marker.
    o.at = at;
    return o;
}

// For a dictionary, indexes from 0 to count - 1 are keys and from count to 2 * count - 1 values.
// The index is not checked.
uint64_t BinaryPropertyListReader::reference(const Object& container, uint64_t index) const {
    return be(fBytes + container.at + index * fRefSize, fRefSize);
}

// ASCII text is a view into the input and UTF-16 text a view into scratch. The first lasts as long
// as the input bytes, the second until scratch is next changed.
std::string_view BinaryPropertyListReader::text(const Object& string, std::string& scratch) const {
    const uint8_t* p = fBytes + string.at;
    if (string.kind == kASCIIString)
        return std::string_view(reinterpret_cast<const char*>(p), size_t(string.count));
    scratch.clear();
    utf16ToUtf8(p, string.count, scratch);
    return scratch;
}

// Makes the value of a single object on demand, and returns null for containers. It calls decode
// directly, bypassing the memos: after a check those belong to the thread and may since have been
// reused for another list.
PVTypeRef BinaryPropertyListReader::scalar(uint64_t id) {
    const Kind kind = object(id).kind;
    if (kind == kArray || kind == kDictionary)
        return nullptr;
    fBuild = true;
    Memo memo;
    decode(id, memo);
    return memo.value;
}

bool writeBinaryPropertyList(const PVTypeRef& value, std::vector<uint8_t>& out, PVError* error) {
    return BinaryWriter(error).write(value, out);
}

PVTypeRef readBinaryPropertyList(const uint8_t* bytes, size_t length, const PVPropertyListLimits& limits,
                                 PVError* error) {
    return BinaryPropertyListReader(bytes, length, limits, error).read();
}

} // namespace pvcore
