// The talk spurt's codec side: the payload framing, the SILK encoder that
// fills a voice packet and the SILK decoder that reads it back.
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/log_capture.h"
#include "media/media_test_util.h"
#include "voice/silk_decoder.h"
#include "voice/silk_encoder.h"
#include "voice/silk_framing.h"

namespace {

// Where the payload starts in an outgoing buffer: outgoingPacket puts both headerOffset and
// position here, and payloadOf cuts from here. encodeSpurt in spurt_fakes.h writes the same 28 and
// 1428 by hand, so a change here must be made there too.
constexpr uint32_t kHeader = 28;
constexpr size_t kPacketBytes = 1428;

// An outgoing buffer as the consumer makes one: zero-filled, the position
// behind the RTP header.
AudPacketPtr outgoingPacket(size_t size = kPacketBytes) {
    // Every byte starts at 0, so any pad byte the framing writes without setting it still reads
    // back as 0.
    auto p = std::make_shared<AudPacket>();
    p->data.assign(size, 0);
    p->headerOffset = kHeader;
    p->position = kHeader;
    return p;
}

// A received payload: exactly these bytes, nothing behind them.
AudPacketPtr receivedPayload(const std::vector<uint8_t>& bytes, uint32_t format = kAudioFormatSilk) {
    // The buffer is exactly the given bytes with no slack. A walk that reads even one byte past
    // the payload therefore leaves the allocation, where AddressSanitizer catches it.
    auto p = std::make_shared<AudPacket>();
    p->format = format;
    p->data = bytes;
    p->framed = true;
    return p;
}

// Only valid on outgoingPacket buffers. The payload runs from headerOffset to position, and
// position is what the framing and encoder move forward.
std::vector<uint8_t> payloadOf(const AudPacket& p) {
    return std::vector<uint8_t>(p.data.begin() + p.headerOffset, p.data.begin() + p.position);
}

// Reads whole 16-bit samples only: ring.size() / 2 rounds down, so an odd last byte would stay in
// the ring.
std::vector<int16_t> drain(ByteRingBuffer& ring) {
    std::vector<int16_t> out(ring.size() / 2);
    ring.read(out.data(), out.size() * 2);
    return out;
}

// Each packet's blocks written with the framing, read back unchanged.
TEST(SilkFramingTest, BlocksRoundTripWithPadToEvenOffsets) {
    // The length is two little-endian bytes, so 255 and 256 differ in both bytes. Odd lengths need
    // a pad byte and even ones need none, and the last case puts many pads in one payload.
    const std::vector<std::vector<uint16_t>> cases = {
        {1}, {2}, {3, 5}, {255, 256, 1}, {500, 499}, {7, 7, 7, 7, 7, 7}};
    for (const auto& lengths : cases) {
        auto out = outgoingPacket();
        std::vector<std::vector<uint8_t>> written;
        for (uint16_t n : lengths) {
            ASSERT_GE(framedBlockRoom(*out), n);
            std::vector<uint8_t> block(n);
            // The fill depends on the length and the index, wrapping mod 256. A block read back
            // from the wrong offset therefore shows up as a mismatch.
            for (uint16_t i = 0; i < n; ++i) block[i] = static_cast<uint8_t>(0x80 + n + i);
            std::memcpy(framedBlockData(*out), block.data(), n);
            commitFramedBlock(*out, n);
            // After each commit position must be even again, because an odd block is followed by
            // its pad byte.
            EXPECT_EQ(out->position % 2, 0u);
            written.push_back(block);
        }
        ASSERT_TRUE(closeFramedPayload(*out));

        const std::vector<uint8_t> payload = payloadOf(*out);
        // Every pad byte is 0 and the last two bytes are the terminator.
        size_t expectedSize = 2;
        // Each block costs 2 length bytes, n data bytes and one pad if n is odd; the 2 is the
        // terminator. For {3, 5}: 2 + (2+3+1) + (2+5+1) = 16.
        for (uint16_t n : lengths) expectedSize += 2 + n + (n % 2);
        ASSERT_EQ(payload.size(), expectedSize);
        EXPECT_EQ(payload[payload.size() - 1], 0);
        EXPECT_EQ(payload[payload.size() - 2], 0);

        auto in = receivedPayload(payload);
        for (size_t i = 0; i < written.size(); ++i) {
            FramedBlock block;
            ASSERT_EQ(nextFramedBlock(*in, &block), FramedStep::kBlock);
            ASSERT_EQ(block.length, written[i].size());
            EXPECT_EQ(std::vector<uint8_t>(block.data, block.data + block.length), written[i]);
            if (written[i].size() % 2) {
                // Reading one byte past the block stays inside the payload only because an odd
                // block is followed by its pad byte.
                EXPECT_EQ(block.data[block.length], 0) << "pad byte";
            }
        }
        FramedBlock block;
        EXPECT_EQ(nextFramedBlock(*in, &block), FramedStep::kEnd);
        // The walk must end exactly at the end of the payload, with no bytes left over.
        EXPECT_EQ(in->position, in->size());
    }
}

// blocksBeforeCut is how many whole blocks the walk must return before it reports kCut.
struct CutCase {
    const char* name;
    std::vector<uint8_t> payload;
    int blocksBeforeCut;
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.name;
}

class SilkFramingCutTest : public testing::TestWithParam<CutCase> {};

// Lengths come from the network: the walk never reads past the payload
// (AddressSanitizer checks the exact-size buffer).
TEST_P(SilkFramingCutTest, WalkStopsInsideThePayload) {
    // Each case must end in kCut. Neither a clean kEnd nor a read past the buffer is allowed.
    auto in = receivedPayload(GetParam().payload);
    int blocks = 0;
    FramedBlock block;
    FramedStep step;
    while ((step = nextFramedBlock(*in, &block)) == FramedStep::kBlock) {
        EXPECT_LE(block.data + block.length, in->data.data() + in->size());
        ++blocks;
    }
    EXPECT_EQ(step, FramedStep::kCut);
    EXPECT_EQ(blocks, GetParam().blocksBeforeCut);
}

// Traced cases. BlockPastTheEnd claims 5 bytes but only 3 follow. HugeLength claims 65535.
// OddBlockEndsThePayload returns its 1-byte block even though the pad is missing, then cuts.
// SecondBlockCut reads block 9 with its pad, then finds 8 claimed and only 1 byte present.
INSTANTIATE_TEST_SUITE_P(
    Payloads, SilkFramingCutTest,
    testing::Values(CutCase{"Empty", {}, 0}, CutCase{"HalfALength", {0x05}, 0},
                    CutCase{"BlockPastTheEnd", {0x05, 0x00, 1, 2, 3}, 0},
                    CutCase{"HugeLength", {0xFF, 0xFF, 1, 2}, 0},
                    CutCase{"NoTerminator", {0x02, 0x00, 9, 9}, 1},
                    CutCase{"HalfATerminator", {0x02, 0x00, 9, 9, 0x00}, 1},
                    CutCase{"OddBlockEndsThePayload", {0x01, 0x00, 9}, 1},
                    CutCase{"SecondBlockCut", {0x01, 0x00, 9, 0, 0x08, 0x00, 1}, 1}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// 200 ms of speech becomes one voice payload: two 100 ms blocks and the
// terminator, which decode to 1600 samples that match the input.
TEST(SilkSpurtCodecTest, PacketCarriesTwoBlocksThatDecodeToTheInput) {
    const std::vector<int16_t> speech = media_test::speechLike(8000, 2.0, 11);
    SilkEncoder encoder;
    SilkDecoder decoder;
    ASSERT_TRUE(encoder.ready());
    ASSERT_TRUE(decoder.ready());
    ASSERT_TRUE(encoder.enqueuePCM(reinterpret_cast<const uint8_t*>(speech.data()),
                                   speech.size() * 2));

    std::vector<int16_t> decoded;
    ByteRingBuffer ring;
    while (encoder.pendingBytes() >= 3200) {
        auto out = outgoingPacket();
        ASSERT_TRUE(encoder.encode(out));
        const std::vector<uint8_t> payload = payloadOf(*out);

        // length, block, pad, length, block, pad, 0 0.
        auto walk = receivedPayload(payload);
        FramedBlock block;
        int blocks = 0;
        while (nextFramedBlock(*walk, &block) == FramedStep::kBlock) {
            EXPECT_GT(block.length, 0);
            EXPECT_LE(block.length, 500);
            ++blocks;
        }
        EXPECT_EQ(blocks, 2);
        EXPECT_EQ(walk->position, payload.size());

        // decode returns the number of samples it wrote: 1600 samples take 3200 bytes in the ring.
        EXPECT_EQ(decoder.decode(receivedPayload(payload), ring), 1600u);
        EXPECT_EQ(ring.size(), 3200u);
        const std::vector<int16_t> pcm = drain(ring);
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
    }
    EXPECT_EQ(encoder.pendingBytes(), 0u);
    ASSERT_EQ(decoded.size(), speech.size());
    // The decoded speech may be shifted against the input, so the best shift within 200 samples is
    // found before the two are compared.
    const int lag = media_test::bestLag(speech, decoded, 200);
    EXPECT_GT(media_test::correlationAt(speech, decoded, lag), 0.7) << "lag " << lag;
}

// What is left at the end of a spurt goes out padded to whole 20 ms frames.
TEST(SilkSpurtCodecTest, RestIsCodedAsWholeFramesPaddedWithSilence) {
    const std::vector<int16_t> speech = media_test::speechLike(8000, 0.2, 4);
    SilkEncoder encoder;
    SilkDecoder decoder;
    // 125 ms: 1000 samples, made up to 1120 (seven frames): blocks of 800
    // and 320 samples.
    ASSERT_TRUE(encoder.enqueuePCM(reinterpret_cast<const uint8_t*>(speech.data()), 2000));
    auto out = outgoingPacket();
    // Only 2000 of the 3200 bytes a packet needs are pending, so encode codes nothing; only
    // encodeRest takes the rest.
    EXPECT_FALSE(encoder.encode(out)) << "less than a packet";
    ASSERT_TRUE(encoder.encodeRest(out));
    EXPECT_EQ(encoder.pendingBytes(), 0u);
    ByteRingBuffer ring;
    EXPECT_EQ(decoder.decode(receivedPayload(payloadOf(*out)), ring), 1120u);

    // Nothing left: nothing to code.
    EXPECT_FALSE(encoder.encodeRest(outgoingPacket()));
}

TEST(SilkSpurtCodecTest, StorageBlockDecodesAsOneSilkPacket) {
    const std::vector<int16_t> speech = media_test::speechLike(8000, 0.2, 6);
    // Unlike receivedPayload, this block does not set framed. The decoder has to take the bytes as
    // one SILK packet rather than walk length-prefixed blocks.
    SilkCodec codec(true);
    uint8_t* bytes = nullptr;
    const size_t n = codec.encode(speech.data(), 1600, &bytes);
    ASSERT_GT(n, 0u);
    auto block = std::make_shared<AudPacket>();
    block->format = kAudioFormatSilk;
    block->data.assign(bytes, bytes + n);
    SilkDecoder decoder;
    ByteRingBuffer ring;
    EXPECT_EQ(decoder.decode(block, ring), 800u);
}

struct RefusedCase {
    const char* name;
    std::vector<uint8_t> payload;
    uint32_t format;
    const char* logged;  // "" for none
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class SilkDecoderRefusesTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(SilkDecoderRefusesTest, NothingIsDecoded) {
    media_test::LogCapture log;
    SilkDecoder decoder;
    ByteRingBuffer ring;
    EXPECT_EQ(decoder.decode(receivedPayload(GetParam().payload, GetParam().format), ring), 0u);
    EXPECT_EQ(ring.size(), 0u);
    // Only cases that name a message check the error log. FirstLengthZero only checks that nothing
    // is decoded.
    if (*GetParam().logged) {
        EXPECT_TRUE(log.records("error").find(GetParam().logged) != std::string::npos)
            << log.text();
    }
}

// Builds one block of n bytes of 0x5A: a little-endian length, a pad byte if n is odd, then the
// terminator. For n = 1025: 0x01 0x04, 1025 bytes, one pad, 0 0, which is 1030 bytes.
std::vector<uint8_t> oneBlockOf(size_t n) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)};
    p.resize(2 + n + n % 2, 0x5A);
    p.push_back(0);
    p.push_back(0);
    return p;
}

// FirstLengthZero has the terminator first, so the payload is empty. LengthPastThePayload claims
// 16 bytes where only 2 follow. The 1025-byte block is well framed, so its refusal comes from the
// decode call itself.
INSTANTIATE_TEST_SUITE_P(
    Payloads, SilkDecoderRefusesTest,
    testing::Values(
        RefusedCase{"FirstLengthZero", {0, 0, 1, 2, 3, 4}, kAudioFormatSilk, ""},
        RefusedCase{"OtherFormat", {2, 0, 1, 2, 0, 0}, 2, "silk decode, audio format unmatched"},
        RefusedCase{"LengthPastThePayload", {0x10, 0, 1, 2}, kAudioFormatSilk,
                    "silk decode, framed payload cut short at 0 of 4"},
        RefusedCase{"BlockLongerThanTheSdkTakes", oneBlockOf(1025), kAudioFormatSilk,
                    "SilkDecoder decode failed, errno = -11"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

// A payload of many tiny blocks is decoded only up to a bound.
TEST(SilkSpurtCodecTest, ManyBlocksInOnePayloadAreBounded) {
    media_test::LogCapture log;
    std::vector<uint8_t> payload;
    // Each block is 6 bytes: length 4 and four data bytes, even so no pad. That gives 100 blocks
    // and a terminator, 602 bytes in all.
    for (int i = 0; i < 100; ++i) {
        payload.insert(payload.end(), {4, 0, 0x12, 0x34, 0x56, 0x78});
    }
    payload.insert(payload.end(), {0, 0});
    SilkDecoder decoder;
    ByteRingBuffer ring;
    const uint64_t samples = decoder.decode(receivedPayload(payload), ring);
    // The bound is in samples and assumes at most 800 per block, as a 100 ms block decodes to at
    // 8000 Hz.
    EXPECT_LE(samples, static_cast<uint64_t>(SilkDecoder::kMaxBlocksPerPayload) * 800);
    EXPECT_TRUE(log.has("blocks in one payload, the rest dropped"));
}

// Replaces exactly one set-up call with one that returns a distinct negative code, so each log
// line can be matched to its call. Indices 0 and 1 hit the encoder; 2 and anything else hit the
// decoder.
SilkSetupCalls failing(int which) {
    SilkSetupCalls c;
    switch (which) {
        case 0:
            c.get_encoder_size = [](SKP_int32*) { return -1; };
            break;
        case 1:
            c.init_encoder = [](void*, SKP_SILK_SDK_EncControlStruct*) { return -2; };
            break;
        case 2:
            c.get_decoder_size = [](SKP_int32*) { return -3; };
            break;
        default:
            c.init_decoder = [](void*) { return -4; };
            break;
    }
    return c;
}

// A codec whose set-up failed never reaches the SDK: nothing is coded.
TEST(SilkSpurtCodecTest, FailedSetUpCodesNothing) {
    media_test::LogCapture log;
    const std::vector<int16_t> speech = media_test::speechLike(8000, 0.2, 1);
    for (int which : {0, 1}) {
        SilkEncoder encoder(SilkEncoderSettings(), failing(which));
        EXPECT_FALSE(encoder.ready());
        // The result of enqueuePCM is ignored. Only the failed encode matters here, even with a
        // full packet of input queued.
        encoder.enqueuePCM(reinterpret_cast<const uint8_t*>(speech.data()), 3200);
        EXPECT_FALSE(encoder.encode(outgoingPacket()));
    }
    EXPECT_TRUE(log.has("silk get encoder status size error, errno =-1"));
    EXPECT_TRUE(log.has("silk initial encoder error, errno = -2"));
    for (int which : {2, 3}) {
        SilkDecoder decoder(failing(which));
        EXPECT_FALSE(decoder.ready());
        ByteRingBuffer ring;
        // A well-formed 20-byte block, so a result of 0 can only come from the failed set-up and
        // not from the framing.
        EXPECT_EQ(decoder.decode(receivedPayload(oneBlockOf(20)), ring), 0u);
    }
    EXPECT_TRUE(log.has("silk get decode3 status size error, errno =-3"));
    EXPECT_TRUE(log.has("silk initial decoder error, errno = -4"));
}

}  // namespace
