#include "Shared/Motion/Msl/JXMslReader.h"
#include "Shared/Motion/Msl/JXMslFormat.h"

#include "Platform/PB/PBReader.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace JXMsl {

struct Reader::Inflater {
    z_stream zs{};
    bool ready = false;
    Inflater() { ready = inflateInit(&zs) == Z_OK; }
    ~Inflater() {
        if (ready)
            inflateEnd(&zs);
    }
};

Reader::Reader() : fInflater(std::make_unique<Inflater>()) {}

Reader::~Reader() {
    close();
}

void Reader::close() {
    fItems.reset();
    fItemsCapacity = 0;
    fItemsLength = 0;
    fReadPos = 0;
    if (fMapping)
        munmap(fMapping, static_cast<size_t>(fLength));
    fMapping = nullptr;
    if (fFd >= 0)
        ::close(fFd);
    fFd = -1;
    fOwned = {};
    fData = nullptr;
    fLength = 0;
    fCursor = 0;
    fResync = false;
}

static bool hasFileHeader(const uint8_t* data, uint64_t length) {
    return length >= Format::kFileHeaderSize &&
           std::memcmp(data, Format::kFileHeader, Format::kFileHeaderSize) == 0;
}

bool Reader::open(const char* path) {
    close();
    if (!path)
        return false;
    // Not blocking: a FIFO given as the path would otherwise wait for a writer on the caller's queue
    // forever. Only a regular file is read; anything else is not a log.
    fFd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fFd < 0)
        return false;
    struct stat status;
    if (fstat(fFd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close();
        return false;
    }
    off_t end = lseek(fFd, 0, SEEK_END);
    if (end < static_cast<off_t>(Format::kFileHeaderSize) || static_cast<uint64_t>(end) > UINT32_MAX) {
        close();
        return false;
    }
    void* mapping = mmap(nullptr, static_cast<size_t>(end), PROT_READ, MAP_SHARED, fFd, 0);
    if (mapping == MAP_FAILED) {
        close();
        return false;
    }
    fMapping = mapping;
    fLength = static_cast<uint64_t>(end);
    fData = static_cast<const uint8_t*>(mapping);
    if (!hasFileHeader(fData, fLength)) {
        close();
        return false;
    }
    fCursor = Format::kFileHeaderSize;
    return true;
}

bool Reader::openBuffer(const void* data, size_t length) {
    close();
    if (!data || length < Format::kFileHeaderSize || length > UINT32_MAX ||
        !hasFileHeader(static_cast<const uint8_t*>(data), length))
        return false;
    fOwned.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    fData = fOwned.data();
    fLength = length;
    fCursor = Format::kFileHeaderSize;
    return true;
}

bool Reader::readItem(Item& item) {
    for (;;) {
        switch (recordStep(item)) {
        case Step::Item:
            return true;
        case Step::End:
            return false;
        case Step::Again:
            break;
        }
    }
}

std::unique_ptr<Item> Reader::nextItem() {
    auto item = std::make_unique<Item>();
    for (;;) {
        uint64_t damaged = fDamagedItems;
        switch (recordStep(*item)) {
        case Step::Item:
            return item;
        case Step::End:
            return nullptr;
        case Step::Again:
            if (fDamagedItems != damaged)
                item = std::make_unique<Item>();
            break;
        }
    }
}

Reader::Step Reader::recordStep(Item& item) {
    if (fItemsLength == 0)
        return chunkStep();
    size_t remaining = fItemsLength - fReadPos;
    if (remaining >= 4) {
        uint32_t n = Format::readU32(fItems.get() + fReadPos);
        if (n <= remaining - 4) {
            const uint8_t* start = fItems.get() + fReadPos + 4;
            fReadPos += 4 + size_t(n);
            PB::Reader reader(start, n);
            if (item.readFrom(reader) && !reader.hasError())
                return Step::Item;
            ++fDamagedItems;
            return Step::Again;
        }
    }
    fItemsLength = 0;
    fReadPos = 0;
    return Step::Again;
}

bool Reader::syncAt(uint64_t offset) const {
    return offset + 8 <= fLength && Format::readU32(fData + offset) == Format::kSync1 &&
           Format::readU32(fData + offset + 4) == Format::kSync2;
}

Reader::Step Reader::chunkStep() {
    if (!fData)
        return Step::End;
    uint64_t c = fCursor;
    const uint64_t L = fLength;
    if (c >= L || c + 16 >= L) {
        close();
        return Step::End;
    }
    if (fResync) {
        fResync = false;
        while (c + 8 < L && !syncAt(c))
            c += 8;
        fCursor = c;
        return Step::Again;
    }
    if (!syncAt(c)) {
        fResync = true;
        fCursor = c + 8;
        ++fDamagedChunks;
        return Step::Again;
    }
    const uint64_t start = c;
    uint32_t type = Format::readU32(fData + c + 8);
    if (type == Format::kSync1) {
        // Only the sync words of a chunk cut short (a crash after its first 8 bytes), with the next
        // chunk appended right behind them: its sync words are no type and no length to skip by.
        fResync = true;
        fCursor = c + 8;
        ++fDamagedChunks;
        return Step::Again;
    }
    uint32_t length = Format::readU32(fData + c + 12);
    c += 16;
    if (type == Format::kChunkTypeSens) {
        if (length < Format::kLengthOverhead) {
            fResync = true;
            fCursor = c;
            ++fDamagedChunks;
            return Step::Again;
        }
        uint64_t payloadSize;
        // A chunk that ends exactly at the end of the file is whole (a small last chunk needs no
        // padding); only one that runs past the end is read from the bytes present.
        if (c + length <= L) {
            payloadSize = length - Format::kLengthOverhead;
        } else if (start + 44 >= L) {
            close();
            return Step::End;
        } else {
            payloadSize = L - c - Format::kLengthOverhead;
        }
        if (!inflatePayload(fData + start + Format::kChunkHeaderSize, static_cast<size_t>(payloadSize))) {
            // The items inflated before the damage are still read; the search starts after the length.
            fResync = true;
            fCursor = c;
            ++fDamagedChunks;
            return Step::Again;
        }
    }
    fCursor = Format::roundUp8(c + length);
    return Step::Again;
}

bool Reader::inflatePayload(const uint8_t* payload, size_t length) {
    fItemsLength = 0;
    fReadPos = 0;
    if (!fInflater->ready)
        return false;
    z_stream& zs = fInflater->zs;
    // The buffer is kept between chunks (its bytes are not cleared, only overwritten), starting at the
    // size the last chunk needed, so a run of similar chunks inflates without growing.
    if (fItemsCapacity < kInitialInflateBuffer)
        reserveItems(kInitialInflateBuffer, 0);
    zs.next_in = const_cast<Bytef*>(payload);
    zs.avail_in = static_cast<uInt>(length);
    zs.next_out = fItems.get();
    zs.avail_out = static_cast<uInt>(fItemsCapacity);
    int rc;
    for (;;) {
        rc = inflate(&zs, Z_SYNC_FLUSH);
        if (rc != Z_OK)
            break;
        if (zs.avail_out != 0 && zs.avail_in == 0) {
            rc = Z_BUF_ERROR; // the stream is cut short: no more input and no end
            break;
        }
        if (zs.avail_out != 0)
            continue;
        if (fItemsCapacity >= kMaxChunkContent) {
            rc = Z_MEM_ERROR;
            break;
        }
        size_t produced = zs.total_out;
        reserveItems(std::min(fItemsCapacity * 2, kMaxChunkContent), produced);
        zs.next_out = fItems.get() + produced;
        zs.avail_out = static_cast<uInt>(fItemsCapacity - produced);
    }
    fItemsLength = zs.total_out;
    inflateReset(&zs);
    return rc == Z_STREAM_END;
}

void Reader::reserveItems(size_t capacity, size_t keep) {
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (keep)
        std::memcpy(grown.get(), fItems.get(), keep);
    fItems = std::move(grown);
    fItemsCapacity = capacity;
}

} // namespace JXMsl
