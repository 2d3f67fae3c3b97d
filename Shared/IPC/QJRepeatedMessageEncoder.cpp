#include "Shared/IPC/QJRepeatedMessageEncoder.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVIPCWire.h"

#include <algorithm>
#include <cstring>

struct QJRepeatedMessageEncoder::Shape {
    std::string key;
    // Met once so far (its template is found when it comes again: a shape seen once costs no more than
    // any message); else templated, or, when no template could be found, every message of the shape is
    // encoded by the writers.
    bool metOnce = true;
    bool templated = false;
    std::vector<uint8_t> body;
    size_t archiveOffset = 0;
    size_t archiveLength = 0;
    std::vector<size_t> blobOffsets;          // in the body, of the payload's data values in order
    std::vector<QJConnectionMessageRef> kept; // made last of this shape, the latest first

    void keep(QJConnectionMessageRef message) {
        if (kept.size() >= QJRepeatedMessageEncoder::kKeptPerShape)
            kept.pop_back();
        kept.insert(kept.begin(), std::move(message));
    }
};

namespace {

// Writes a payload's key into the encoder's buffer, which only grows: its first length bytes are the key.
struct KeyWriter {
    std::string& buffer;
    size_t& length;

    char* room(size_t count) {
        if (length + count > buffer.size())
            buffer.resize(std::max(buffer.size() * 2, length + count));
        char* at = buffer.data() + length;
        length += count;
        return at;
    }
    void append(const std::string& text) { std::memcpy(room(text.size()), text.data(), text.size()); }
    // A fixed size: copied in place, without a call.
    template <class T> void appendValue(T value) { std::memcpy(room(sizeof value), &value, sizeof value); }
};

// The message dictionary's bytes as a connection writes them; empty when the message has none.
std::vector<uint8_t> encodedBodyOf(const QJConnectionMessage& message) {
    std::vector<uint8_t> bytes;
    PVIPCMessageRef ipc = message.createIPCMessage();
    if (!ipc || !PVIPCEncodeBody(ipc->body(), bytes))
        bytes.clear();
    return bytes;
}

// The one run of bytes where changed differs from original: true, with its start, when that run is
// exactly length bytes of original inverted.
bool findInvertedRun(const std::vector<uint8_t>& original, const std::vector<uint8_t>& changed, size_t length,
                     size_t& start) {
    if (original.size() != changed.size() || length == 0)
        return false;
    const auto first = std::mismatch(original.begin(), original.end(), changed.begin());
    if (first.first == original.end())
        return false;
    start = size_t(first.first - original.begin());
    if (start + length > original.size())
        return false;
    for (size_t i = start; i < start + length; ++i)
        if (changed[i] != uint8_t(~original[i]))
            return false;
    return std::equal(original.begin() + ptrdiff_t(start + length), original.end(),
                      changed.begin() + ptrdiff_t(start + length));
}

} // namespace

QJRepeatedMessageEncoder& QJRepeatedMessageEncoder::shared() {
    // Never destroyed: sessions may still send while the process exits.
    static auto* encoder = new QJRepeatedMessageEncoder();
    return *encoder;
}

QJRepeatedMessageEncoder::QJRepeatedMessageEncoder() = default;
QJRepeatedMessageEncoder::~QJRepeatedMessageEncoder() = default;

QJRepeatedMessageEncoder::Counts QJRepeatedMessageEncoder::counts() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fCounts;
}

bool QJRepeatedMessageEncoder::makeKey(const std::string& name, const PVDictionary& payload) {
    fKeyLength = 0;
    fBlobs.clear();
    KeyWriter key{fKey, fKeyLength};
    key.appendValue(name.size());
    key.append(name);
    for (auto entry = payload.begin(); entry != payload.end(); ++entry) {
        const auto& [entryKey, value] = *entry;
        const PVTypeID type = PVGetTypeID(value);
        // A value met twice is written once; the booleans (two shared values) do so by their value alone.
        if (!value || value->isMutable())
            return false;
        if (type != kPVBooleanTypeID)
            for (auto other = payload.begin(); other != entry; ++other)
                if (other->second == value)
                    return false;
        key.appendValue(entryKey.size());
        key.append(entryKey);
        key.appendValue(uint8_t(type));
        switch (type) {
        case kPVBooleanTypeID:
            key.appendValue(uint8_t(static_cast<const PVBoolean&>(*value).value()));
            break;
        case kPVNumberTypeID: {
            const auto& number = static_cast<const PVNumber&>(*value);
            double real = 0;
            int64_t integer = 0;
            uint64_t large = 0;
            if (number.isFloatType()) {
                number.getDouble(real);
                key.appendValue(uint8_t(0));
                key.appendValue(real);
            } else if (number.getSInt64(integer)) {
                key.appendValue(uint8_t(1));
                key.appendValue(integer);
            } else {
                number.getUInt64(large);
                key.appendValue(uint8_t(2));
                key.appendValue(large);
            }
            break;
        }
        case kPVStringTypeID: {
            const std::string& text = static_cast<const PVString&>(*value).str();
            key.appendValue(text.size());
            key.append(text);
            break;
        }
        case kPVDateTypeID:
            key.appendValue(static_cast<const PVDate&>(*value).absoluteTime());
            break;
        case kPVDataTypeID: {
            const auto* data = static_cast<const PVData*>(value.get());
            key.appendValue(data->length());
            fBlobs.push_back(data);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

QJConnectionMessageRef QJRepeatedMessageEncoder::message(const std::string& name,
                                                         const PVDictionaryRef& payload) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (!payload || !makeKey(name, *payload)) {
        ++fCounts.generic;
        return std::make_shared<QJConnectionMessage>(name, payload);
    }
    auto found = std::find_if(fShapes.begin(), fShapes.end(),
                              [key = std::string_view(fKey.data(), fKeyLength)](
                                  const std::unique_ptr<Shape>& shape) { return shape->key == key; });
    if (found == fShapes.end()) {
        if (fShapes.size() >= kMaxShapes)
            fShapes.pop_back();
        fShapes.insert(fShapes.begin(), std::make_unique<Shape>());
        fShapes.front()->key.assign(fKey.data(), fKeyLength);
        ++fCounts.generic;
        return std::make_shared<QJConnectionMessage>(name, payload);
    }
    std::rotate(fShapes.begin(), found, found + 1);
    Shape& shape = *fShapes.front();
    if (shape.metOnce) {
        shape.metOnce = false;
        return makeTemplate(shape, name, payload);
    }
    if (!shape.templated) {
        ++fCounts.generic;
        return std::make_shared<QJConnectionMessage>(name, payload);
    }
    for (const QJConnectionMessageRef& kept : shape.kept) {
        const uint8_t* bytes = kept->encodedBody()->bytes();
        bool same = true;
        for (size_t i = 0; same && i < fBlobs.size(); ++i)
            same = std::memcmp(bytes + shape.blobOffsets[i], fBlobs[i]->bytes(), fBlobs[i]->length()) == 0;
        if (same) {
            ++fCounts.reused;
            return kept;
        }
    }
    std::vector<uint8_t> bytes(shape.body);
    for (size_t i = 0; i < fBlobs.size(); ++i)
        if (fBlobs[i]->length())
            std::memcpy(bytes.data() + shape.blobOffsets[i], fBlobs[i]->bytes(), fBlobs[i]->length());
    PVDataRef body = PVData::create(std::move(bytes));
    PVDataRef info = PVData::createNoCopy(body->bytes() + shape.archiveOffset, shape.archiveLength, body);
    auto message = std::make_shared<QJConnectionMessage>(name, std::move(info), std::move(body));
    shape.keep(message);
    ++fCounts.stamped;
    return message;
}

QJConnectionMessageRef QJRepeatedMessageEncoder::makeTemplate(Shape& shape, const std::string& name,
                                                              const PVDictionaryRef& payload) {
    // The writers' message, whatever comes of the search (counted as a template only when one is found).
    ++fCounts.generic;
    auto first = std::make_shared<QJConnectionMessage>(name, payload);
    auto archive = PVCast<PVData>(first->info());
    std::vector<uint8_t> body = encodedBodyOf(*first);
    if (!archive || body.empty() || body.size() > kMaxTemplateBytes)
        return first;
    // Each data value inverted in turn: the run that changes in the body is its place, the run in the
    // archive (less that) the archive's. Every value must agree on where the archive lies.
    bool found = true;
    bool archiveFound = false;
    shape.blobOffsets.assign(fBlobs.size(), 0);
    size_t index = 0;
    for (auto entry = payload->begin(); found && entry != payload->end(); ++entry) {
        if (PVGetTypeID(entry->second) != kPVDataTypeID)
            continue;
        const PVData& data = *fBlobs[index];
        if (data.length() > 0) {
            std::vector<uint8_t> inverted(data.bytes(), data.bytes() + data.length());
            for (uint8_t& byte : inverted)
                byte = uint8_t(~byte);
            PVDictionary::Map entries(payload->begin(), payload->end());
            entries[entry->first] = PVData::create(std::move(inverted));
            QJConnectionMessage changed(name, PVDictionary::create(std::move(entries)));
            auto changedArchive = PVCast<PVData>(changed.info());
            size_t inBody = 0;
            size_t inArchive = 0;
            found = changedArchive &&
                    findInvertedRun(archive->vector(), changedArchive->vector(), data.length(), inArchive) &&
                    findInvertedRun(body, encodedBodyOf(changed), data.length(), inBody) &&
                    inBody >= inArchive && (!archiveFound || shape.archiveOffset == inBody - inArchive);
            shape.blobOffsets[index] = inBody;
            shape.archiveOffset = inBody - inArchive;
            archiveFound = true;
        }
        ++index;
    }
    if (!found)
        return first;
    // Without data to place, the archive's place is found by its bytes (every message of such a shape is
    // the same one).
    if (!archiveFound) {
        auto at =
            std::search(body.begin(), body.end(), archive->bytes(), archive->bytes() + archive->length());
        if (at == body.end())
            return first;
        shape.archiveOffset = size_t(at - body.begin());
    }
    shape.archiveLength = archive->length();
    if (shape.archiveOffset + shape.archiveLength > body.size() ||
        std::memcmp(body.data() + shape.archiveOffset, archive->bytes(), archive->length()) != 0)
        return first;
    shape.body = body;
    PVDataRef encoded = PVData::create(std::move(body));
    PVDataRef info =
        PVData::createNoCopy(encoded->bytes() + shape.archiveOffset, shape.archiveLength, encoded);
    auto message = std::make_shared<QJConnectionMessage>(name, std::move(info), std::move(encoded));
    shape.keep(message);
    shape.templated = true;
    --fCounts.generic;
    ++fCounts.templates;
    return message;
}
