/*
 * Packs encoded items into zlib-compressed chunks and appends them to a log file. Items are
 * encoded and compressed on the caller's thread under one lock; a finished chunk is then handed,
 * with its file offset already fixed, to a serial I/O queue that does the writing. A chunk opens
 * with its first item and closes when its output space runs low, on an explicit flush or close, or
 * when a timer on the silo fires. Items are accepted only after a successful open, and the flush
 * timeout has to be set before that.
 */
#include "Shared/Motion/Msl/JXMslWriter.h"
#include "Shared/Motion/Msl/JXMslFormat.h"

#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/PB/PBWriter.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <zlib.h>

namespace JXMsl {

namespace {

// Of these 32768 bytes the compressor is first offered all but the 1024 held back. Using up the
// first part marks the chunk as full, and the held-back bytes then give the current item and the
// end of the stream room without a reallocation.
constexpr uint32_t kChunkAllocation = 32768;
constexpr uint32_t kChunkReserve = 1024;

// The descriptor behind the I/O queue: closed when the writer and every queued write have let it go.
struct FileHandle {
    int fd;
    explicit FileHandle(int d) : fd(d) {}
    ~FileHandle() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Loops because pwrite may write less than asked or be interrupted by a signal. A result of zero
// counts as failure, since retrying it could loop forever.
bool pwriteAll(int fd, const uint8_t* data, size_t length, uint64_t offset) {
    while (length > 0) {
        ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace

struct Writer::Impl : std::enable_shared_from_this<Impl> {
    // Every field below is touched only under this lock: by the callers' operations (which run on the
    // caller's thread, so a producer never waits for a thread hop per item) and by the flush timer's
    // handler on the silo.
    std::mutex lock;
    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJTimer> flushTimer;
    int64_t flushTimeout = kDefaultFlushTimeoutNs;
    int fd = -1;
    bool opened = false; // open() was called
    // Set as the last step of a successful open, so a non-null value means the header is in place
    // and io exists.
    std::shared_ptr<FileHandle> file;
    PVDispatchQueueRef io; // the I/O channel: writes in order, then the barrier
    // Where the next chunk goes, a multiple of 8 once open. It counts chunks that are queued but
    // perhaps not yet on disk.
    uint64_t appendOffset = 0;
    std::unique_ptr<uint8_t[]> chunk;
    uint32_t capacity = 0;
    // Non-zero while the open chunk still has its held-back space; zero with a chunk open tells
    // write() to close it.
    uint32_t reserve = 0;
    uint32_t itemsInChunk = 0;
    z_stream zs{};
    bool zsReady = false;
    PB::Writer encoder;
    uint64_t items = 0;
    uint64_t chunksWritten = 0;
    uint64_t chunkGeneration = 0; // counts opened chunks, so a late timer firing knows its chunk

    ~Impl() {
        if (zsReady)
            deflateEnd(&zs);
        // After a failed open no FileHandle owns the descriptor, so it is closed here. Otherwise
        // the handle closes it, possibly later, when the last queued write is done.
        if (!file && fd >= 0)
            ::close(fd);
    }

    // deflateReset() zeroes total_out, so this is the payload size of the current chunk only.
    // Bytes the compressor still buffers internally are not in it.
    uint32_t compressed() const { return static_cast<uint32_t>(zs.total_out); }

    // The buffer holds capacity bytes for the compressor plus room for the padding.
    void allocate(uint32_t bytes) {
        // Rounding up to 8 adds at most 7 bytes, so the extra 8 let finishChunk() pad even a
        // completely full buffer.
        std::unique_ptr<uint8_t[]> grown(new uint8_t[bytes + Format::kAlignment]);
        if (chunk)
            std::memcpy(grown.get(), chunk.get(), Format::kChunkHeaderSize + compressed());
        chunk = std::move(grown);
    }

    void startChunk() {
        allocate(kChunkAllocation);
        capacity = kChunkAllocation - kChunkReserve;
        reserve = kChunkReserve;
        itemsInChunk = 0;
        double wall = PVAbsoluteTimeGetCurrent() + kPVAbsoluteTimeIntervalSince1970;
        double seconds = std::floor(wall);
        // The clamp keeps the value below one second. A fraction of 0.25 gives 250000 here and is
        // stored as 250000000 nanoseconds.
        uint32_t micros = static_cast<uint32_t>(std::min(999999.0, std::floor((wall - seconds) * 1e6)));
        uint8_t* h = chunk.get();
        Format::writeU32(h + 0, Format::kSync1);
        Format::writeU32(h + 4, Format::kSync2);
        Format::writeU32(h + 8, Format::kChunkTypeSens);
        // Length and item count are known only at the end; finishChunk() fills them in.
        Format::writeU32(h + 12, 0);
        Format::writeU32(h + 16, 0);
        Format::writeU32(h + 20, static_cast<uint32_t>(static_cast<uint64_t>(seconds)));
        Format::writeU32(h + 24, micros * 1000);
        zs.next_out = h + Format::kChunkHeaderSize;
        zs.avail_out = capacity - Format::kChunkHeaderSize;
        armTimer(++chunkGeneration, static_cast<double>(flushTimeout) / 1e9);
    }

    // The timer lives on the silo: it is armed there for the chunk just opened and disarmed when that
    // chunk closes; a firing for a chunk that has closed meanwhile does nothing.
    void armTimer(uint64_t generation, double delay) {
        // Weak, because the handler is stored in a timer that Impl itself owns: a strong pointer
        // there would form a cycle and keep Impl alive.
        std::weak_ptr<Impl> weak = weak_from_this();
        silo->async([weak, generation, delay] {
            auto impl = weak.lock();
            if (!impl || !impl->flushTimer)
                return;
            impl->flushTimer->setHandler([weak, generation] {
                if (auto self = weak.lock()) {
                    std::lock_guard<std::mutex> guard(self->lock);
                    if (self->chunk && self->chunkGeneration == generation)
                        self->finishChunk();
                }
            });
            bool open;
            {
                // If the chunk closes right after this check, its disarm job is queued behind this
                // one on the silo and cancels the time set below.
                std::lock_guard<std::mutex> guard(impl->lock);
                open = impl->chunk && impl->chunkGeneration == generation;
            }
            if (open)
                impl->flushTimer->setNextFireAfterDelay(delay);
        });
    }

    void disarmTimer(uint64_t generation) {
        std::weak_ptr<Impl> weak = weak_from_this();
        silo->async([weak, generation] {
            auto impl = weak.lock();
            if (!impl || !impl->flushTimer)
                return;
            bool reopened;
            {
                std::lock_guard<std::mutex> guard(impl->lock);
                reopened = impl->chunkGeneration != generation;
            }
            // A newer generation has its own arm or disarm job queued behind this one, so the
            // timer is left to that job.
            if (!reopened)
                impl->flushTimer->setNextFireTime(kQJTimerNever);
        });
    }

    void grow() {
        // The first call only releases the held-back bytes: capacity goes from 31744 to 32768 and
        // the buffer does not move.
        if (reserve) {
            capacity += reserve;
            zs.avail_out += reserve;
            reserve = 0;
            return;
        }
        uint32_t doubled = capacity * 2;
        allocate(doubled);
        capacity = doubled;
        // The buffer has moved, so the compressor's output pointer must be rebuilt. With 32740
        // payload bytes in a buffer doubled to 65536, 65536 - 28 - 32740 = 32768 bytes are free.
        zs.next_out = chunk.get() + Format::kChunkHeaderSize + compressed();
        zs.avail_out = capacity - Format::kChunkHeaderSize - compressed();
    }

    // A step that fills the space grows the buffer at once, also when it took the last input byte: the
    // item that needed the reserve is the one after which the chunk closes.
    void compress(const void* data, size_t length) {
        zs.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        zs.avail_in = static_cast<uInt>(length);
        while (zs.avail_in > 0) {
            if (zs.avail_out == 0)
                grow();
            int rc = deflate(&zs, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                fprintf(stderr, "zstream status? Msl %d\n", rc);
                break;
            }
            if (zs.avail_out == 0)
                grow();
        }
    }

    void write(const Item& item) {
        // Items that arrive before a successful open are dropped and not counted.
        if (!file || !zsReady)
            return;
        encoder.clear();
        item.writeTo(encoder);
        if (!chunk)
            startChunk();
        ++itemsInChunk;
        ++items;
        uint8_t size[4];
        Format::writeU32(size, static_cast<uint32_t>(encoder.length()));
        compress(size, 4);
        compress(encoder.data(), encoder.length());
        // Checked only after the whole item is in, so an item never spans two chunks. The reserve
        // is gone once the output has filled the first 31744 - 28 = 31716 bytes.
        if (reserve == 0)
            finishChunk();
    }

    void finishChunk() {
        if (!chunk)
            return;
        zs.next_in = nullptr;
        zs.avail_in = 0;
        int rc;
        for (;;) {
            rc = deflate(&zs, Z_FINISH);
            if (rc == Z_STREAM_END)
                break;
            // Z_FINISH has to be repeated with more space until the stream ends; running out of
            // output is the one case worth another round.
            if ((rc == Z_OK || rc == Z_BUF_ERROR) && zs.avail_out == 0) {
                grow();
                continue;
            }
            break;
        }
        if (rc != Z_STREAM_END) {
            fprintf(stderr, "zstream status? Msl %d\n", rc);
            return;
        }
        uint32_t compressedSize = compressed();
        uint8_t* h = chunk.get();
        Format::writeU32(h + 12, compressedSize + Format::kLengthOverhead);
        Format::writeU32(h + 16, itemsInChunk);
        size_t used = Format::kChunkHeaderSize + compressedSize;
        // The length field leaves the padding out. With 101 compressed bytes the length is 113,
        // used is 129 and chunkSize is 136, so seven zero bytes follow.
        size_t chunkSize = static_cast<size_t>(Format::roundUp8(used));
        std::memset(h + used, 0, chunkSize - used);

        // Ownership passes to the queued write, and the now null chunk means that none is open.
        // The captured handle keeps the descriptor open until the write has run, even if the
        // writer is gone.
        std::shared_ptr<uint8_t[]> buffer(chunk.release());
        uint64_t offset = appendOffset;
        io->async([handle = file, buffer, chunkSize, offset] {
            if (!pwriteAll(handle->fd, buffer.get(), chunkSize, offset))
                fprintf(stderr, "Msl dispatch io write error %s\n", strerror(errno));
        });
        appendOffset += chunkSize;
        capacity = 0;
        reserve = 0;
        itemsInChunk = 0;
        ++chunksWritten;
        // Keeps the compressor's memory but starts a new stream, so each chunk can be inflated on
        // its own.
        deflateReset(&zs);
        disarmTimer(chunkGeneration);
    }

    bool open(const char* path) {
        // One file per writer: a second open would drop the first descriptor (or keep a failed one's).
        if (opened) {
            fputs("Msl file already opened\n", stderr);
            return false;
        }
        // Set before anything can fail, so a failed open also uses up the writer's single attempt.
        opened = true;
        // An existing file is kept and appended to. O_NOFOLLOW makes the open fail when the last
        // path component is a symbolic link.
        fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            fputs("Cannot open Msl file\n", stderr);
            return false;
        }
        off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) {
            fputs("Cannot seek to end of Msl file\n", stderr);
            return false;
        }
        if (lseek(fd, 0, SEEK_SET) < 0) {
            fputs("Cannot seek to start of Msl file\n", stderr);
            return false;
        }
        if (end == 0) {
            if (!pwriteAll(fd, Format::kFileHeader, Format::kFileHeaderSize, 0)) {
                fputs("Cannot write Msl file header\n", stderr);
                return false;
            }
            appendOffset = Format::kFileHeaderSize;
        } else {
            uint8_t header[Format::kFileHeaderSize];
            ssize_t n = ::pread(fd, header, sizeof header, 0);
            if (n < static_cast<ssize_t>(sizeof header)) {
                fputs("Short signature in Msl file\n", stderr);
                return false;
            }
            if (std::memcmp(header, Format::kFileHeader, sizeof header) != 0) {
                fputs("Bad signature in Msl file\n", stderr);
                return false;
            }
            // A file ending at 1001 continues at 1008; the skipped bytes read as zeros once the
            // chunk is written.
            appendOffset = Format::roundUp8(static_cast<uint64_t>(end));
        }
        io = PVDispatchQueue::createSerial("JXMsl.Writer.io");
        if (!io) {
            fputs("Cannot create dispatch_io for Msl file\n", stderr);
            return false;
        }
        file = std::make_shared<FileHandle>(fd);
        return true;
    }

    void close() {
        finishChunk();
        if (!file)
            return;
        // The queue is serial, so this runs after the writes queued so far and returns once they
        // are synced. Waiting with the lock held cannot deadlock, as the queued writes never take
        // it. The file stays set, so isOpen() remains true.
        io->sync([handle = file] { ::fsync(handle->fd); });
    }
};

Writer::Writer() : fImpl(std::make_shared<Impl>()) {
    fImpl->silo = QJDispatchSilo::create("JXMsl.Writer");
    fImpl->zsReady = deflateInit(&fImpl->zs, Z_DEFAULT_COMPRESSION) == Z_OK;
    // The timer is created, armed and invalidated on the silo only, which is why it needs no lock.
    fImpl->silo->sync([impl = fImpl] { impl->flushTimer = impl->silo->newTimer(); });
}

Writer::~Writer() {
    auto impl = fImpl;
    // Jobs still queued on the silo find no timer afterwards and return. The open chunk is not
    // finished here, so call close() or flush() first to keep its items.
    impl->silo->sync([impl] {
        if (impl->flushTimer)
            impl->flushTimer->invalidate();
        impl->flushTimer.reset();
    });
}

void Writer::setFlushTimeout(int64_t timeoutNs) {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    PV_ASSERT_MSG(!fImpl->opened, "Writer::setFlushTimeout() must be called before ::open().");
    fImpl->flushTimeout = timeoutNs;
}

bool Writer::open(const char* path, int dataProtectionClass) {
    (void)dataProtectionClass; // this platform's files carry no protection class
    if (!path)
        return false;
    std::lock_guard<std::mutex> guard(fImpl->lock);
    return fImpl->open(path);
}

void Writer::write(const Item& item) {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    fImpl->write(item);
}

// Queues the open chunk without waiting for the disk, unlike close(). With no chunk open it does
// nothing.
void Writer::flush() {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    fImpl->finishChunk();
}

void Writer::close() {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    fImpl->close();
}

uint64_t Writer::size() const {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    // Includes queued chunks with their padding, but for the open chunk only the compressed bytes
    // produced so far, without its header.
    return fImpl->appendOffset + (fImpl->chunk ? fImpl->compressed() : 0);
}

bool Writer::isOpen() const {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    return fImpl->file != nullptr;
}

uint64_t Writer::itemCount() const {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    return fImpl->items;
}

// Counts chunks handed to the I/O queue, whether closed by size, timer, flush() or close().
uint64_t Writer::flushCount() const {
    std::lock_guard<std::mutex> guard(fImpl->lock);
    return fImpl->chunksWritten;
}

} // namespace JXMsl
