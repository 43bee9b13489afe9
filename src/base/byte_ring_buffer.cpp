/*
 * Keeps a FIFO of bytes in one circular block: readPos_ marks the oldest byte, fill_ counts the
 * held bytes, and the next write lands at (readPos_ + fill_) % capacity_. write applies the
 * overflow policy before copying, which may call reallocate, and reallocate unrolls the held bytes
 * to offset 0 of new storage. read, skip and peek consume or expose bytes starting at readPos_,
 * and peek rotates the storage when those bytes wrap.
 */
#include "base/byte_ring_buffer.h"

#include <algorithm>
#include <cstring>

ByteRingBuffer::ByteRingBuffer() : policy_(kGrow) {}

ByteRingBuffer::ByteRingBuffer(uint64_t capacity, uint32_t policy)
    : policy_(policy),
      data_(capacity > 0 ? new uint8_t[capacity]() : nullptr),
      capacity_(capacity) {}

ByteRingBuffer::~ByteRingBuffer() = default;

// Copies in at most two runs, the tail from readPos_ and then the wrapped head; callers keep n <=
// fill_. For capacity 8, readPos_ 6 and n 4 it copies bytes 6–7, then bytes 0–1.
void ByteRingBuffer::copyOut(uint8_t* destination, uint64_t n) const {
    const uint64_t first = std::min(n, capacity_ - readPos_);
    std::memcpy(destination, data_.get() + readPos_, first);
    if (n > first) {
        std::memcpy(destination + first, data_.get(), n - first);
    }
}

// After the move the held bytes sit at 0..fill_-1, so readPos_ resets to 0 and the next write
// starts at fill_.
void ByteRingBuffer::reallocate(uint64_t newCapacity) {
    std::unique_ptr<uint8_t[]> storage(new uint8_t[newCapacity]);
    if (fill_ > 0) {
        copyOut(storage.get(), fill_);
    }
    data_ = std::move(storage);
    capacity_ = newCapacity;
    readPos_ = 0;
}

bool ByteRingBuffer::write(const void* source, uint64_t n) {
    if (n == 0) {
        return true;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(source);
    const uint64_t free = capacity_ - fill_;
    if (n > free) {
        switch (policy_) {
            case kOverwrite: {
                if (capacity_ == 0) {
                    return false;
                }
                if (n >= capacity_) {
                    // Only the newest capacity bytes of this write survive.
                    std::memcpy(data_.get(), bytes + (n - capacity_), capacity_);
                    readPos_ = 0;
                    fill_ = capacity_;
                    return true;
                }
                // Drops just enough of the oldest bytes to make room. With capacity 8, fill 6 and
                // n 4, free is 2 and excess is 2, so readPos_ moves on by 2 and fill_ drops to 4.
                const uint64_t excess = n - free;
                readPos_ = (readPos_ + excess) % capacity_;
                fill_ -= excess;
                break;
            }
            case kGrow:
                // Grows by exactly n rather than doubling: capacity 0 with a 5-byte write becomes
                // 5. This is also how the default constructor's empty buffer first gets storage.
                reallocate(capacity_ + n);
                break;
            // kRefuse has no case of its own and lands here along with any unknown policy, leaving
            // the buffer untouched.
            default:
                return false;
        }
    }
    // capacity_ is above zero here, because n > 0 and every zero-capacity path above either
    // returned or grew the storage.
    const uint64_t writePos = (readPos_ + fill_) % capacity_;
    const uint64_t first = std::min(n, capacity_ - writePos);
    std::memcpy(data_.get() + writePos, bytes, first);
    if (n > first) {
        std::memcpy(data_.get(), bytes + first, n - first);
    }
    fill_ += n;
    return true;
}

bool ByteRingBuffer::read(void* destination, uint64_t n) {
    if (n == 0) {
        return true;
    }
    if (n > fill_) {
        return false;
    }
    copyOut(static_cast<uint8_t*>(destination), n);
    // The modulo wraps readPos_ back to 0 when the last byte of the storage is consumed.
    readPos_ = (readPos_ + n) % capacity_;
    fill_ -= n;
    return true;
}

bool ByteRingBuffer::peek(uint8_t** out, uint64_t n) {
    if (out == nullptr || n > fill_) {
        return false;
    }
    // For capacity 8, readPos_ 6 and n 4, 6 + 4 > 8, so the whole storage rotates and byte 6 moves
    // to 0. The write position stays correct because it is always computed from readPos_ and
    // fill_.
    if (readPos_ + n > capacity_) {
        // The bytes wrap past the end: turn the storage so that the oldest
        // byte sits at offset 0, which makes the held bytes contiguous.
        std::rotate(data_.get(), data_.get() + readPos_, data_.get() + capacity_);
        readPos_ = 0;
    }
    *out = data_.get() + readPos_;
    return true;
}

bool ByteRingBuffer::skip(uint64_t n) {
    if (n == 0) {
        return true;
    }
    if (n > fill_) {
        return false;
    }
    readPos_ = (readPos_ + n) % capacity_;
    fill_ -= n;
    return true;
}

void ByteRingBuffer::clear() {
    if (capacity_ > 0) {
        std::memset(data_.get(), 0, capacity_);
    }
    readPos_ = 0;
    fill_ = 0;
}

// Never shrinks; a request at or below the capacity leaves the storage and readPos_ alone.
void ByteRingBuffer::reserve(uint64_t n) {
    if (n <= capacity_) {
        return;
    }
    reallocate(n);
}
