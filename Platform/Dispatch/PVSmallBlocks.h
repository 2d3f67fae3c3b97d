#pragma once
// Recycled small heap blocks for the objects of a work hop (queue items and the blocks they carry),
// which are made on one thread and freed on another at a high rate. glibc's per-thread cache keeps only
// a few blocks of each size, so such a flow pays a locked malloc on the producer and a locked free on
// the consumer for every object. Here freed blocks collect in the freeing thread's cache and travel in
// batches through a shared depot to whichever thread allocates next. The cache and the depot are
// bounded; what does not fit goes back to malloc. Any thread may allocate and free.
//
// Under AddressSanitizer blocks go straight to malloc, so that a use after free is still caught.
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace pvsmallblocks {

constexpr size_t kClassBytes = 32;
constexpr size_t kClassCount = 8; // blocks up to 256 bytes
constexpr size_t kMaxBytes = kClassBytes * kClassCount;
constexpr size_t kBatch = 16;        // blocks a thread collects before it hands them on
constexpr size_t kDepotBatches = 64; // per size class: at most 1152 KiB kept in all

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif
#else
constexpr bool kRecycle = true;
#endif

struct FreeBlock {
    FreeBlock* next;
};

inline void freeChain(FreeBlock* block) {
    while (block)
        ::operator delete(std::exchange(block, block->next));
}

class Depot {
public:
    // A chain of kBatch blocks of the class, or null.
    FreeBlock* take(size_t sizeClass) {
        std::lock_guard lock(fMutex);
        auto& batches = fBatches[sizeClass];
        if (batches.empty())
            return nullptr;
        FreeBlock* batch = batches.back();
        batches.pop_back();
        return batch;
    }
    void give(size_t sizeClass, FreeBlock* batch) {
        {
            std::lock_guard lock(fMutex);
            auto& batches = fBatches[sizeClass];
            if (batches.size() < kDepotBatches) {
                batches.push_back(batch);
                return;
            }
        }
        freeChain(batch);
    }

private:
    std::mutex fMutex;
    std::vector<FreeBlock*> fBatches[kClassCount];
};

inline Depot& depot() {
    static Depot* d = new Depot; // never destroyed: threads free blocks while the process exits
    return *d;
}

// A thread's blocks. Trivially destructible, so that it outlives the thread's other thread-locals: a
// block freed during thread exit, after the retirer below has run, simply goes back to malloc.
struct ThreadCache {
    FreeBlock* fresh[kClassCount]; // to hand out
    FreeBlock* freed[kClassCount]; // collecting into a batch
    size_t freedCount[kClassCount];
    bool registered;
    bool retired;
};

inline thread_local ThreadCache tCache{};

// Hands the thread's blocks back when the thread ends.
struct ThreadCacheRetirer {
    ~ThreadCacheRetirer() {
        for (size_t c = 0; c < kClassCount; ++c) {
            freeChain(std::exchange(tCache.fresh[c], nullptr));
            freeChain(std::exchange(tCache.freed[c], nullptr));
            tCache.freedCount[c] = 0;
        }
        tCache.retired = true;
    }
};

inline thread_local ThreadCacheRetirer tRetirer;

// False once the thread is ending.
inline bool cacheUsable() {
    if (!tCache.registered) {
        tCache.registered = true;
        (void)&tRetirer; // its first use registers its destructor for this thread
    }
    return !tCache.retired;
}

// Every block of a class comes from malloc at the class's full size, whichever path made it, so that
// any thread may recycle it.
inline void* allocate(size_t bytes) {
    if (!kRecycle || bytes > kMaxBytes)
        return ::operator new(bytes);
    const size_t c = (bytes - 1) / kClassBytes;
    if (!cacheUsable())
        return ::operator new((c + 1) * kClassBytes);
    FreeBlock*& list = tCache.fresh[c];
    if (!list) {
        if (tCache.freedCount[c] > 0) {
            list = std::exchange(tCache.freed[c], nullptr);
            tCache.freedCount[c] = 0;
        } else {
            list = depot().take(c);
        }
    }
    if (!list)
        return ::operator new((c + 1) * kClassBytes);
    return std::exchange(list, list->next);
}

inline void deallocate(void* pointer, size_t bytes) {
    if (!kRecycle || bytes > kMaxBytes || !cacheUsable()) {
        ::operator delete(pointer);
        return;
    }
    const size_t c = (bytes - 1) / kClassBytes;
    auto* block = static_cast<FreeBlock*>(pointer);
    block->next = tCache.freed[c];
    tCache.freed[c] = block;
    if (++tCache.freedCount[c] < kBatch)
        return;
    depot().give(c, std::exchange(tCache.freed[c], nullptr));
    tCache.freedCount[c] = 0;
}

// Class-specific operator new and delete for a type that is made and freed across threads; over-aligned
// types keep plain new and delete.
template <class T> struct Recycled {
    static void* operator new(size_t bytes) {
        if constexpr (alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            return allocate(bytes);
        else
            return ::operator new(bytes);
    }
    static void operator delete(void* pointer, size_t bytes) {
        if constexpr (alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            deallocate(pointer, bytes);
        else
            ::operator delete(pointer);
    }
    // A derived type that is over-aligned keeps the aligned operators.
    static void* operator new(size_t bytes, std::align_val_t alignment) {
        return ::operator new(bytes, alignment);
    }
    static void operator delete(void* pointer, size_t, std::align_val_t alignment) {
        ::operator delete(pointer, alignment);
    }
};

// The same for the storage of a container whose elements are made on one thread and freed on another
// (an invocation's arguments): std::allocator's interface over the recycled blocks.
template <class T> struct Allocator {
    using value_type = T;
    Allocator() = default;
    template <class U> Allocator(const Allocator<U>&) noexcept {}
    T* allocate(size_t count) {
        if constexpr (alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            return static_cast<T*>(pvsmallblocks::allocate(count * sizeof(T)));
        else
            return std::allocator<T>().allocate(count);
    }
    void deallocate(T* pointer, size_t count) noexcept {
        if constexpr (alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            pvsmallblocks::deallocate(pointer, count * sizeof(T));
        else
            std::allocator<T>().deallocate(pointer, count);
    }
    template <class U> bool operator==(const Allocator<U>&) const noexcept { return true; }
};

} // namespace pvsmallblocks
