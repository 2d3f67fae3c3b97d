#pragma once
// JXQueue<T, kStorage>: the motion library's fixed-capacity ring buffer. Storage for kStorage elements is
// held inline; the capacity in use (at most kStorage) is set at construction or, while empty, by
// setCapacity. A push onto a full queue overwrites the oldest element. Element i counts from the oldest.
// Plain value owned by one user on one thread or silo; never allocates.
//
// Checks log a fault and go on (JXAssert.h). Whatever a caller does, every access stays inside the
// element storage: an index at or above the capacity is served by the last slot of the capacity.
#include "Juniper/Math/JXAssert.h"

#include <cstddef>
#include <cstdint>

template <typename T, std::size_t kStorage> class JXQueue {
    static_assert(kStorage > 0 && kStorage <= UINT16_MAX, "head and size are 16-bit");

public:
    explicit JXQueue(uint32_t capacity = kStorage) : fHeadAndSize{0, 0}, fCapacity(kStorage), fElements{} {
        setCapacity(capacity);
    }

    // A capacity of 0 keeps the old one; one above the storage is cut to the storage.
    void setCapacity(uint32_t capacity) {
        JX_CHECK(fHeadAndSize.fSize == 0 && fHeadAndSize.fHead == 0, "size,%u,head,%u.",
                 unsigned(fHeadAndSize.fSize), unsigned(fHeadAndSize.fHead));
        if (capacity == 0)
            return;
        if (!JX_CHECK(capacity <= kStorage, "capacity,%u,storage,%zu.", unsigned(capacity), kStorage))
            capacity = kStorage;
        fCapacity = capacity;
        // Shrinking a queue that still holds elements keeps head and size inside the new capacity, so the
        // slot arithmetic below stays within the storage.
        if (fHeadAndSize.fHead >= fCapacity)
            fHeadAndSize.fHead = static_cast<uint16_t>(fHeadAndSize.fHead % fCapacity);
        if (fHeadAndSize.fSize > fCapacity)
            fHeadAndSize.fSize = static_cast<uint16_t>(fCapacity);
    }

    void push(const T& value) {
        fElements[wrap(std::size_t(fHeadAndSize.fHead) + fHeadAndSize.fSize)] = value;
        if (fHeadAndSize.fSize < fCapacity) {
            ++fHeadAndSize.fSize;
        } else {
            ++fHeadAndSize.fHead;
            if (fHeadAndSize.fHead >= fCapacity)
                fHeadAndSize.fHead = 0;
        }
    }

    // Checked against the capacity, not the size: a slot between size and capacity holds whatever it
    // held last.
    const T& operator[](std::size_t i) const { return fElements[slot(i)]; }
    T& operator[](std::size_t i) { return fElements[slot(i)]; }

    // The element from start to the newest that wins compare(element, best) (non-zero: element wins).
    template <typename Compare> T getComaprison(Compare compare, std::size_t start = 0) const {
        std::size_t n = fHeadAndSize.fSize;
        JX_CHECK(n > 0);
        T best = (*this)[start];
        for (std::size_t i = start; i < n; ++i)
            if (compare((*this)[i], best))
                best = (*this)[i];
        return best;
    }

    void clear() { fHeadAndSize = {0, 0}; }
    // Drops the oldest element; nothing when empty.
    void popFront() {
        if (fHeadAndSize.fSize == 0)
            return;
        fHeadAndSize.fHead = static_cast<uint16_t>(wrap(std::size_t(fHeadAndSize.fHead) + 1));
        --fHeadAndSize.fSize;
    }

    std::size_t size() const { return fHeadAndSize.fSize; }
    std::size_t capacity() const { return fCapacity; }
    bool empty() const { return fHeadAndSize.fSize == 0; }
    bool full() const { return fHeadAndSize.fSize == fCapacity; }
    static constexpr std::size_t storageLength() { return kStorage; }

private:
    std::size_t wrap(std::size_t s) const { return s >= fCapacity ? s - fCapacity : s; }
    std::size_t slot(std::size_t i) const {
        if (!JX_CHECK(i < fCapacity, "i,%zu,capacity,%u.", i, unsigned(fCapacity)))
            i = fCapacity - 1;
        return wrap(std::size_t(fHeadAndSize.fHead) + i);
    }

    struct HeadAndSize {
        uint16_t fHead;
        uint16_t fSize;
    } fHeadAndSize;
    uint32_t fCapacity;
    T fElements[kStorage];
};
