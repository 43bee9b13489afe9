#pragma once

// A first-in-first-out byte queue over one block of storage used circularly.
// What a write that does not fit does is chosen per buffer. Not synchronised:
// confine a buffer to one thread or guard it with a lock of your own.

#include <cstddef>
#include <cstdint>
#include <memory>

class ByteRingBuffer {
public:
    enum OverflowPolicy : uint32_t {
        kRefuse = 0,     // the write fails and nothing is written
        kOverwrite = 1,  // the oldest bytes make room
        kGrow = 2,       // the storage grows by the size of the write
    };

    // Policy grow, no storage until the first write.
    ByteRingBuffer();
    // Zero-filled storage of capacity bytes.
    ByteRingBuffer(uint64_t capacity, uint32_t policy);
    ~ByteRingBuffer();

    ByteRingBuffer(const ByteRingBuffer&) = delete;
    ByteRingBuffer& operator=(const ByteRingBuffer&) = delete;

    // Appends n bytes, applying the overflow policy when they do not fit.
    bool write(const void* source, uint64_t n);
    // Removes the n oldest bytes into destination; false, with nothing
    // changed, when fewer are held.
    bool read(void* destination, uint64_t n);
    // Gives the address of the n oldest bytes, contiguous in the storage,
    // and consumes nothing; false when fewer are held. The address is valid
    // until the next change of the buffer.
    bool peek(uint8_t** out, uint64_t n);
    // Drops the n oldest bytes; false, with nothing changed, when fewer are
    // held.
    bool skip(uint64_t n);
    // Zero-fills the storage and empties the buffer; the capacity stays.
    void clear();
    // Makes the capacity at least n, moving the held bytes to the start.
    void reserve(uint64_t n);

    uint64_t size() const { return fill_; }
    uint64_t capacity() const { return capacity_; }
    uint64_t readPos() const { return readPos_; }
    uint32_t policy() const { return policy_; }
    const uint8_t* storage() const { return data_.get(); }

private:
    // Moves the held bytes, in order, into new storage of newCapacity bytes.
    void reallocate(uint64_t newCapacity);
    // Copies the held bytes, oldest first, to destination.
    void copyOut(uint8_t* destination, uint64_t n) const;

    uint32_t policy_;
    std::unique_ptr<uint8_t[]> data_;
    uint64_t capacity_ = 0;
    uint64_t readPos_ = 0;
    uint64_t fill_ = 0;
};
