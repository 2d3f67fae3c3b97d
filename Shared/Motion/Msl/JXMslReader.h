#pragma once
// JXMsl::Reader reads a motion-sensor log file (JXMslFormat.h) item by item. Files are untrusted (replay
// input, files copied in by tools): every length, count and offset is checked against the mapping and
// the chunk before use, a damaged chunk or item is skipped (the next chunk is found by searching for the
// sync words in 8-byte steps), a truncated last chunk still yields what can be inflated, and a chunk's
// inflated content is capped at kMaxChunkContent bytes (the rest of such a chunk is treated as damage).
//
// Use:
//   JXMsl::Reader reader;
//   if (reader.open(path))
//       while (auto item = reader.nextItem())
//           ... item->accel, item->intersiloVellumCodingData ...
// One thread at a time.
#include "Shared/Motion/Msl/JXMslItem.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace JXMsl {

class Reader {
public:
    static constexpr size_t kMaxChunkContent = 64u << 20;
    static constexpr size_t kInitialInflateBuffer = 16384;

    Reader();
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Maps the file read-only and checks its header; false (nothing open) for a file that is missing,
    // unreadable, larger than 4 GiB or not a motion-sensor log.
    bool open(const char* path);
    // The same over a copy of a buffer (tests, fuzzing, files already in memory).
    bool openBuffer(const void* data, size_t length);
    void close();
    bool isOpen() const { return fData != nullptr; }

    // Decodes the next item into item, merging into what it holds; false at the end of the file (which
    // closes it). A damaged item never reaches the caller as a result, but the fields it decoded before
    // the damage are left merged into item: use nextItem() for a fresh item each time.
    bool readItem(Item& item);
    // The next item, newly made; null at the end of the file.
    std::unique_ptr<Item> nextItem();

    // Counters of what was skipped (diagnostics and tests).
    uint64_t damagedChunks() const { return fDamagedChunks; }
    uint64_t damagedItems() const { return fDamagedItems; }

private:
    enum class Step { Item, Again, End };
    Step recordStep(Item& item);
    Step chunkStep();
    bool inflatePayload(const uint8_t* payload, size_t length);
    bool syncAt(uint64_t offset) const;
    void reserveItems(size_t capacity, size_t keep);

    const uint8_t* fData = nullptr;
    uint64_t fLength = 0;
    int fFd = -1;
    void* fMapping = nullptr;
    std::vector<uint8_t> fOwned;
    uint64_t fCursor = 0;
    bool fResync = false;
    struct Inflater;
    std::unique_ptr<Inflater> fInflater;
    // The inflated content of the current chunk: fItemsLength bytes of a buffer of fItemsCapacity.
    std::unique_ptr<uint8_t[]> fItems;
    size_t fItemsCapacity = 0;
    size_t fItemsLength = 0;
    size_t fReadPos = 0;
    uint64_t fDamagedChunks = 0;
    uint64_t fDamagedItems = 0;
};

} // namespace JXMsl
