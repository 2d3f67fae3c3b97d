#pragma once
// QJRepeatedMessageEncoder: outgoing messages that are made again and again with payloads of one shape (a
// location client's message at every fix, to every client of the fix), encoded once per distinct payload.
//
// A payload here is a flat dictionary of scalars (strings, numbers, booleans, dates, data). The bytes the
// keyed archive and the packet's writer make of it are laid out by its shape alone: the name, each key,
// the kind of each value, the value of each scalar other than data, and each data's length; the bytes
// of a data value are copied where it lies. So the first payload of a shape is encoded by those writers
// (QJConnectionMessage and PVIPCEncodeBody, as any message). When the shape comes again, the places of
// its data values in the writers' result are found by encoding it again with each one's bits inverted
// (the one run of bytes that changes, which must be exactly that value, else the shape gets no
// template), and every later payload of the shape is that template with its own data written in place.
// The messages made last of a shape are kept: the same payload again (another client of the same fix)
// gets that same message, whose one encoded buffer every connection sends as it is. Payloads that differ (a
// client whose fix was reduced, or with private records) get their own message: a message is only ever shared
// by payloads of the same bytes.
//
// Any other payload (nested containers, mutable values, one value under two keys) is encoded as any
// message is, each time. Thread-safe (one lock); the daemon's sessions share one encoder (shared()).
#include "Platform/Core/PVDictionary.h"
#include "Shared/IPC/QJConnectionMessage.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QJRepeatedMessageEncoder {
public:
    // Shapes kept, the most recently used first, the messages kept of each (clients of one fix whose
    // payloads differ take turns) and the largest message that gets a template.
    static constexpr size_t kMaxShapes = 8;
    static constexpr size_t kKeptPerShape = 4;
    static constexpr size_t kMaxTemplateBytes = size_t(16) << 10;

    static QJRepeatedMessageEncoder& shared();

    QJRepeatedMessageEncoder();
    ~QJRepeatedMessageEncoder();
    QJRepeatedMessageEncoder(const QJRepeatedMessageEncoder&) = delete;
    QJRepeatedMessageEncoder& operator=(const QJRepeatedMessageEncoder&) = delete;

    // The outgoing message named name carrying payload (as QJConnectionMessage(name, payload) would). It
    // may be the one another caller was given: send it, never change it (attach no descriptors).
    QJConnectionMessageRef message(const std::string& name, const PVDictionaryRef& payload);

    // How the messages were made, for tests and benchmarks.
    struct Counts {
        uint64_t reused = 0;    // the kept message of the same payload
        uint64_t stamped = 0;   // a shape's template with the payload's data in place
        uint64_t templates = 0; // a shape met again: encoded by the writers and its template found
        uint64_t generic = 0;   // encoded by the writers: a shape met once, or of no template
    };
    Counts counts() const;

private:
    struct Shape;
    bool makeKey(const std::string& name, const PVDictionary& payload);
    QJConnectionMessageRef makeTemplate(Shape& shape, const std::string& name,
                                        const PVDictionaryRef& payload);

    mutable std::mutex fMutex;
    std::vector<std::unique_ptr<Shape>> fShapes;
    // Of the payload at hand: its shape's key (the first fKeyLength bytes of fKey, kept between
    // payloads) and its data values in order.
    std::string fKey;
    size_t fKeyLength = 0;
    std::vector<const PVData*> fBlobs;
    Counts fCounts;
};
