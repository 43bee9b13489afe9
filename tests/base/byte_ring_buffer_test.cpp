/*
 * Tests ByteRingBuffer's write, read, peek, skip, clear and reserve under its overflow policies.
 * Each table case builds a buffer from a capacity and a policy and brings it into a known layout
 * by writing, skipping and writing again. It then applies one operation and checks the result, the
 * bytes returned, the capacity, the read position and the held bytes in order. Two further tests
 * follow the default buffer's growth and the write offset after clear.
 */
#include "base/byte_ring_buffer.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Values wrap modulo 256, so a 320-byte sequence from 0 repeats after 256 bytes.
Bytes sequence(uint8_t first, uint64_t n) {
    Bytes bytes(n);
    for (uint64_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

enum class Op { Write, Read, Peek, Skip, Clear, Reserve };

// A buffer is prepared by writing 1, 2, ... (prefill), dropping preskip
// bytes and writing 51, 52, ... (refill); the operation writes 101, 102, ...
// or reads, peeks, skips, clears or reserves n.
struct RingCase {
    const char* name;
    uint64_t capacity;
    uint32_t policy;
    uint64_t prefill;
    uint64_t preskip;
    uint64_t refill;
    Op op;
    uint64_t n;
    bool ok;
    Bytes out;  // what a read or a peek gives
    uint64_t capacityAfter;
    uint64_t readPosAfter;
    Bytes held;  // what the buffer holds afterwards, oldest first
};

// Lets gtest print a case by its name rather than dumping the struct's bytes.
void PrintTo(const RingCase& c, std::ostream* os) {
    *os << c.name;
}

class ByteRingBufferTest : public testing::TestWithParam<RingCase> {};

TEST_P(ByteRingBufferTest, AppliesItsPolicyAndKeepsTheBytesInOrder) {
    const RingCase& c = GetParam();
    ByteRingBuffer ring(c.capacity, c.policy);
    // The layout steps use ASSERT, so a case whose layout cannot be built fails before its
    // operation runs.
    ASSERT_TRUE(ring.write(sequence(1, c.prefill).data(), c.prefill));
    ASSERT_TRUE(ring.skip(c.preskip));
    // With refill 0 this writes zero bytes from an empty vector's data pointer, and that must
    // succeed even without storage.
    ASSERT_TRUE(ring.write(sequence(51, c.refill).data(), c.refill));

    bool ok = true;
    Bytes out;
    switch (c.op) {
        case Op::Write:
            ok = ring.write(sequence(101, c.n).data(), c.n);
            break;
        case Op::Read:
            out.resize(c.n);
            ok = ring.read(out.data(), c.n);
            // A refused read leaves out empty, so the expected out of such a case is {}.
            if (!ok) {
                out.clear();
            }
            break;
        case Op::Peek: {
            uint8_t* at = nullptr;
            ok = ring.peek(&at, c.n);
            if (ok) {
                // The n bytes must lie inside the storage.
                ASSERT_GE(at, ring.storage());
                ASSERT_LE(at + c.n, ring.storage() + ring.capacity());
                out.assign(at, at + c.n);
            }
            break;
        }
        case Op::Skip:
            ok = ring.skip(c.n);
            break;
        case Op::Clear:
            ring.clear();
            // All of the storage must be zeroed, not only the bytes that were held.
            for (uint64_t i = 0; i < ring.capacity(); ++i) {
                EXPECT_EQ(ring.storage()[i], 0) << "offset " << i;
            }
            break;
        case Op::Reserve:
            ring.reserve(c.n);
            break;
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(ring.capacity(), c.capacityAfter);
    EXPECT_EQ(ring.readPos(), c.readPosAfter);
    // The held bytes are read out last, which empties the buffer; the size is asserted first, so
    // that read cannot be refused.
    ASSERT_EQ(ring.size(), c.held.size());
    Bytes held(ring.size());
    ASSERT_TRUE(ring.read(held.data(), held.size()));
    EXPECT_EQ(held, c.held);
}

// Wrapped: capacity 8, readPos 6, holding 7, 8, 51, 52 at offsets 6, 7, 0, 1.
#define WRAPPED 8, ByteRingBuffer::kRefuse, 8, 6, 2
// The same wrapped layout under kGrow, where a write that does not fit enlarges the storage.
#define WRAPPED_GROW 8, ByteRingBuffer::kGrow, 8, 6, 2

// ExactFit keeps 3 and 4 at offsets 2 and 3 and adds 6 bytes to fill all 8.
// OverwriteDropsTheOldest writes 4 into 2 free bytes, dropping 1 and 2, so readPos moves to 2.
// GrowthOfWrappedContent needs 12 in 8, grows to 16 and unwraps to readPos 0. SkipAcrossTheEnd
// skips offsets 6, 7 and 0, ending at 1 with 52 left. A peek of 2 at readPos 6 fits before the end
// and moves nothing.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, ByteRingBufferTest,
    testing::Values(
        RingCase{"GrowsByTheWholeWrite",
                 640,
                 ByteRingBuffer::kGrow,
                 500,
                 0,
                 0,
                 Op::Write,
                 320,
                 true,
                 {},
                 960,
                 0,
                 [] {
                     // 500 held in 640 leaves 140 free; writing 320 grows the storage by the whole
                     // 320 to 960, not just to the 820 needed, and the prefilled bytes come first.
                     Bytes b = sequence(1, 500);
                     Bytes n = sequence(101, 320);
                     b.insert(b.end(), n.begin(), n.end());
                     return b;
                 }()},
        RingCase{"ExactFitFillsWithoutGrowing",
                 8,
                 ByteRingBuffer::kGrow,
                 4,
                 2,
                 0,
                 Op::Write,
                 6,
                 true,
                 {},
                 8,
                 2,
                 {3, 4, 101, 102, 103, 104, 105, 106}},
        RingCase{"RefuseWhenFull",
                 8,
                 ByteRingBuffer::kRefuse,
                 8,
                 0,
                 0,
                 Op::Write,
                 1,
                 false,
                 {},
                 8,
                 0,
                 sequence(1, 8)},
        RingCase{"OverwriteDropsTheOldest",
                 8,
                 ByteRingBuffer::kOverwrite,
                 6,
                 0,
                 0,
                 Op::Write,
                 4,
                 true,
                 {},
                 8,
                 2,
                 {3, 4, 5, 6, 101, 102, 103, 104}},
        RingCase{"OverwriteLargerThanCapacityKeepsTheNewest",
                 4,
                 ByteRingBuffer::kOverwrite,
                 2,
                 0,
                 0,
                 Op::Write,
                 6,
                 true,
                 {},
                 4,
                 0,
                 {103, 104, 105, 106}},
        RingCase{"OverwriteWithoutStorageRefuses",
                 0,
                 ByteRingBuffer::kOverwrite,
                 0,
                 0,
                 0,
                 Op::Write,
                 3,
                 false,
                 {},
                 0,
                 0,
                 {}},
        RingCase{"RefuseWithoutStorage",
                 0,
                 ByteRingBuffer::kRefuse,
                 0,
                 0,
                 0,
                 Op::Write,
                 3,
                 false,
                 {},
                 0,
                 0,
                 {}},
        RingCase{"GrowWithoutStorageAllocatesTheWrite",
                 0,
                 ByteRingBuffer::kGrow,
                 0,
                 0,
                 0,
                 Op::Write,
                 3,
                 true,
                 {},
                 3,
                 0,
                 {101, 102, 103}},
        RingCase{"UnknownPolicyRefuses", 2, 7, 2, 0, 0, Op::Write, 1, false, {}, 2, 0, {1, 2}},
        RingCase{"WrapOnWrite",
                 8,
                 ByteRingBuffer::kRefuse,
                 6,
                 2,
                 0,
                 Op::Write,
                 4,
                 true,
                 {},
                 8,
                 2,
                 {3, 4, 5, 6, 101, 102, 103, 104}},
        RingCase{"WrapOnRead", WRAPPED, Op::Read, 4, true, {7, 8, 51, 52}, 8, 2, {}},
        RingCase{"GrowthOfWrappedContent",
                 WRAPPED_GROW,
                 Op::Write,
                 8,
                 true,
                 {},
                 16,
                 0,
                 {7, 8, 51, 52, 101, 102, 103, 104, 105, 106, 107, 108}},
        RingCase{"PeekOnWrappedBytesMakesThemContiguous",
                 WRAPPED,
                 Op::Peek,
                 4,
                 true,
                 {7, 8, 51, 52},
                 8,
                 0,
                 {7, 8, 51, 52}},
        RingCase{"PeekWithinTheStorageMovesNothing",
                 WRAPPED,
                 Op::Peek,
                 2,
                 true,
                 {7, 8},
                 8,
                 6,
                 {7, 8, 51, 52}},
        RingCase{"PeekMoreThanHeld", WRAPPED, Op::Peek, 5, false, {}, 8, 6, {7, 8, 51, 52}},
        RingCase{"ReadMoreThanHeld", WRAPPED, Op::Read, 5, false, {}, 8, 6, {7, 8, 51, 52}},
        RingCase{"SkipMoreThanHeld", WRAPPED, Op::Skip, 5, false, {}, 8, 6, {7, 8, 51, 52}},
        RingCase{"SkipAcrossTheEnd", WRAPPED, Op::Skip, 3, true, {}, 8, 1, {52}},
        RingCase{"ZeroWriteWithoutStorage",
                 0,
                 ByteRingBuffer::kGrow,
                 0,
                 0,
                 0,
                 Op::Write,
                 0,
                 true,
                 {},
                 0,
                 0,
                 {}},
        RingCase{"ZeroReadWithoutStorage",
                 0,
                 ByteRingBuffer::kGrow,
                 0,
                 0,
                 0,
                 Op::Read,
                 0,
                 true,
                 {},
                 0,
                 0,
                 {}},
        RingCase{"ZeroSkipWithoutStorage",
                 0,
                 ByteRingBuffer::kGrow,
                 0,
                 0,
                 0,
                 Op::Skip,
                 0,
                 true,
                 {},
                 0,
                 0,
                 {}},
        RingCase{"ClearZeroFillsAndKeepsCapacity", WRAPPED, Op::Clear, 0, true, {}, 8, 0, {}},
        RingCase{"ReserveNotAboveCapacityChangesNothing",
                 WRAPPED,
                 Op::Reserve,
                 8,
                 true,
                 {},
                 8,
                 6,
                 {7, 8, 51, 52}},
        RingCase{"ReserveMakesWrappedContentContiguous",
                 WRAPPED,
                 Op::Reserve,
                 16,
                 true,
                 {},
                 16,
                 0,
                 {7, 8, 51, 52}}),
    [](const testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

#undef WRAPPED
#undef WRAPPED_GROW

// Starting empty, each 320-byte write that does not fit grows the capacity by 320, so three writes
// give 320, 640 and 960, with the buffer full each time.
TEST(ByteRingBufferGrowthTest, DefaultBufferGrowsByEachWriteThatDoesNotFit) {
    ByteRingBuffer ring;
    EXPECT_EQ(ring.policy(), ByteRingBuffer::kGrow);
    EXPECT_EQ(ring.capacity(), 0u);
    const Bytes block = sequence(0, 320);
    for (uint64_t expected : {320u, 640u, 960u}) {
        ASSERT_TRUE(ring.write(block.data(), block.size()));
        EXPECT_EQ(ring.capacity(), expected);
        EXPECT_EQ(ring.size(), expected);
    }
    // A consumer keeping pace stops the growth.
    Bytes out(320);
    // Each read frees 320 of the full 960, and the next write exactly refills that room, so the
    // capacity stays at 960.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(ring.read(out.data(), out.size()));
        EXPECT_EQ(out, block);
        ASSERT_TRUE(ring.write(block.data(), block.size()));
    }
    EXPECT_EQ(ring.capacity(), 960u);
}

// Writing 5 and skipping 5 leaves the read position at 5; clear must reset it, so the next write
// starts at offset 0.
TEST(ByteRingBufferGrowthTest, ClearedBufferWritesFromOffsetZero) {
    ByteRingBuffer ring(8, ByteRingBuffer::kRefuse);
    const Bytes bytes = sequence(1, 5);
    ASSERT_TRUE(ring.write(bytes.data(), 5));
    ASSERT_TRUE(ring.skip(5));
    ring.clear();
    ASSERT_TRUE(ring.write(bytes.data(), 3));
    // storage()[2] is 3 only if the three bytes start at offset 0.
    EXPECT_EQ(ring.storage()[0], 1);
    EXPECT_EQ(ring.storage()[2], 3);
}

}  // namespace
