#include "media/base/silk_codec.h"

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/log_capture.h"
#include "media/media_test_util.h"

namespace {

constexpr size_t kPacketSamples = 800;  // 100 ms at 8000 Hz

// Each 100 ms packet of pcm through an encoder, the payloads through a
// decoder; returns the decoded PCM.
std::vector<int16_t> roundTrip(const std::vector<int16_t>& pcm, std::vector<size_t>* payloadSizes = nullptr) {
    SilkCodec encoder(true);
    SilkCodec decoder(false);
    std::vector<int16_t> out;
    for (size_t pos = 0; pos + kPacketSamples <= pcm.size(); pos += kPacketSamples) {
        uint8_t* payload = nullptr;
        const size_t n = encoder.encode(&pcm[pos], kPacketSamples * 2, &payload);
        EXPECT_GT(n, 0u);
        if (payloadSizes) {
            payloadSizes->push_back(n);
        }
        int16_t* decoded = nullptr;
        const size_t bytes = decoder.decode(payload, n, &decoded);
        EXPECT_EQ(bytes, kPacketSamples * 2);
        EXPECT_EQ(decoder.last_error(), 0);
        out.insert(out.end(), decoded, decoded + bytes / 2);
    }
    return out;
}

struct Quality {
    int lag;
    double correlation;
    double segSnr;
};

Quality measure(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
    Quality q;
    q.lag = media_test::bestLag(in, out, 200);
    q.correlation = media_test::correlationAt(in, out, q.lag);
    q.segSnr = media_test::segmentalSnrDb(in, out, q.lag, 160);
    return q;
}

// Quality floors: the codec's waveform match at 15000 bit/s, after aligning
// its delay, measured here well above them (synthetic 0.81 / 6.2 dB, spoken
// 0.89 / 4.8 dB).
TEST(SilkCodecTest, SpeechLikeAudioSurvivesTheCodec) {
    const std::vector<int16_t> in = media_test::speechLike(8000, 4.0, 7);
    std::vector<size_t> sizes;
    const std::vector<int16_t> out = roundTrip(in, &sizes);
    ASSERT_EQ(out.size(), in.size());
    const Quality q = measure(in, out);
    EXPECT_GT(q.correlation, 0.7);
    EXPECT_GT(q.segSnr, 3.0);
    // At most 15000 bit/s: no 100 ms packet above 190 bytes and some below.
    for (size_t n : sizes) {
        EXPECT_LE(n, 190u);
    }
}

TEST(SilkCodecTest, RealSpeechSurvivesTheCodec) {
    const std::vector<int16_t> in = media_test::spokenAt8k(
        "Push to talk. The quick brown fox jumps over the lazy dog, and the group hears it.");
    ASSERT_GT(in.size(), 16000u) << "espeak-ng must be installed (scripts/setup.sh)";
    const std::vector<int16_t> out = roundTrip(in);
    const Quality q = measure(in, out);
    EXPECT_GT(q.correlation, 0.8);
    EXPECT_GT(q.segSnr, 2.5);
}

class SilkCodecPacketTest : public testing::TestWithParam<int> {};

// Every packet length the encoder takes decodes back to the same length.
TEST_P(SilkCodecPacketTest, DecodesToThePacketLength) {
    const size_t samples = static_cast<size_t>(GetParam()) * 8;
    const std::vector<int16_t> in = media_test::speechLike(8000, 1.0, 3);
    SilkCodec encoder(true);
    SilkCodec decoder(false);
    for (size_t pos = 0; pos + samples <= in.size(); pos += samples) {
        uint8_t* payload = nullptr;
        const size_t n = encoder.encode(&in[pos], samples * 2, &payload);
        ASSERT_GT(n, 0u);
        int16_t* out = nullptr;
        EXPECT_EQ(decoder.decode(payload, n, &out), samples * 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, SilkCodecPacketTest, testing::Values(20, 40, 60, 80, 100));

TEST(SilkCodecTest, EncodeRefusesPacketLengthsTheSdkDoesNotTake) {
    media_test::LogCapture log;
    const std::vector<int16_t> in(1600, 100);
    SilkCodec encoder(true);
    uint8_t* payload = nullptr;
    for (size_t bytes : {100u, 3200u}) {
        EXPECT_EQ(encoder.encode(in.data(), bytes, &payload), 0u) << bytes;
        EXPECT_NE(encoder.last_error(), 0);
    }
    EXPECT_EQ(log.count("silk encode failed, errno = "), 2);
}

// A packet the decoder rejects is told by last_error(), also when part of it
// decoded; the decoder goes on with the next good packet.
TEST(SilkCodecTest, RejectedPacketsAreToldAndTheStreamGoesOn) {
    media_test::LogCapture log;
    const std::vector<int16_t> in = media_test::speechLike(8000, 0.2, 5);
    SilkCodec encoder(true);
    uint8_t* payload = nullptr;
    const size_t n = encoder.encode(in.data(), 1600, &payload);
    ASSERT_GT(n, 0u);
    const std::vector<uint8_t> good(payload, payload + n);

    SilkCodec decoder(false);
    int16_t* out = nullptr;
    // Longer than the SDK decodes at all.
    const std::vector<uint8_t> tooLong(2000, 0x5A);
    EXPECT_EQ(decoder.decode(tooLong.data(), tooLong.size(), &out), 0u);
    EXPECT_EQ(decoder.last_error(), SKP_SILK_DEC_PAYLOAD_TOO_LARGE);
    EXPECT_TRUE(log.has("SilkDecoder decode failed, errno = -11"));
    // A good packet cut short: whatever decoded, the packet is told as bad.
    decoder.decode(good.data(), good.size() / 3, &out);
    EXPECT_NE(decoder.last_error(), 0);
    EXPECT_EQ(decoder.decode(good.data(), good.size(), &out), 1600u);
    EXPECT_EQ(decoder.last_error(), 0);
}

// The SDK reads four bytes of any payload: shorter ones are never read past
// (each lives in a buffer of exactly its size here, for AddressSanitizer).
TEST(SilkCodecTest, ShortPayloadsAreNeverReadPast) {
    SilkCodec decoder(false);
    for (size_t n = 0; n < 4; ++n) {
        std::unique_ptr<uint8_t[]> payload(new uint8_t[n == 0 ? 1 : n]);
        std::memset(payload.get(), 0xA5, n == 0 ? 1 : n);
        int16_t* out = nullptr;
        decoder.decode(payload.get(), n, &out);
    }
}

}  // namespace

// The decoder's own pitch decoding, as the SDK builds it into the codec.
extern "C" void SKP_Silk_decode_pitch(int lagIndex, int contourIndex, int pitch_lags[], int Fs_kHz);

namespace {

// Every lag the decoder can take from a packet, at every internal rate a
// packet may choose, leaves the decoder's re-whitening inside its 20 ms frame
// (lag + LPC order + 2 at most the frame's length): at 12 kHz the codes allow
// lags up to 225, which made it write in front of its stack buffer.
TEST(SilkCodecTest, PitchLagsFromAnyPacketStayWithinTheFrame) {
    for (int khz : {8, 12, 16, 24}) {
        const int lpcOrder = khz == 8 ? 10 : 16;
        const int frameLength = 20 * khz;
        const int lagCodes = 16 * khz + 1;         // coded lag above the 2 ms minimum, up to 18 ms
        const int contours = khz == 8 ? 11 : 34;   // contour codebook of the rate
        for (int lag = 0; lag < lagCodes; ++lag) {
            for (int contour = 0; contour < contours; ++contour) {
                int lags[4] = {0, 0, 0, 0};
                SKP_Silk_decode_pitch(lag, contour, lags, khz);
                for (int k = 0; k < 4; ++k) {
                    ASSERT_LE(lags[k] + lpcOrder + 2, frameLength)
                        << khz << " kHz, lag code " << lag << ", contour " << contour;
                    ASSERT_GT(lags[k], 0);
                }
            }
        }
    }
}

int failSize(SKP_int32*) {
    return -5;
}
int failEncoderInit(void*, SKP_SILK_SDK_EncControlStruct*) {
    return -6;
}
int failDecoderInit(void*) {
    return -7;
}

struct SetupCase {
    const char* name;
    bool encoder;
    SilkSetupCalls calls;
    const char* logged;
};

void PrintTo(const SetupCase& c, std::ostream* os) {
    *os << c.name;
}

SilkSetupCalls withEncoderSize(int (*f)(SKP_int32*)) {
    SilkSetupCalls c;
    c.get_encoder_size = f;
    return c;
}
SilkSetupCalls withEncoderInit(int (*f)(void*, SKP_SILK_SDK_EncControlStruct*)) {
    SilkSetupCalls c;
    c.init_encoder = f;
    return c;
}
SilkSetupCalls withDecoderSize(int (*f)(SKP_int32*)) {
    SilkSetupCalls c;
    c.get_decoder_size = f;
    return c;
}
SilkSetupCalls withDecoderInit(int (*f)(void*)) {
    SilkSetupCalls c;
    c.init_decoder = f;
    return c;
}

class SilkCodecSetupTest : public testing::TestWithParam<SetupCase> {};

// A codec whose SDK set-up failed logs it and never calls the SDK on a
// missing state: encode and decode give 0 bytes.
TEST_P(SilkCodecSetupTest, FailedSetupCodesNothing) {
    media_test::LogCapture log;
    SilkCodec codec(GetParam().encoder, GetParam().calls);
    EXPECT_FALSE(codec.ready());
    EXPECT_EQ(log.records("error"), GetParam().logged);
    const std::vector<int16_t> pcm(800, 1000);
    uint8_t* payload = nullptr;
    int16_t* out = nullptr;
    const uint8_t bytes[10] = {1, 2, 3};
    EXPECT_EQ(codec.encode(pcm.data(), 1600, &payload), 0u);
    EXPECT_EQ(codec.decode(bytes, sizeof(bytes), &out), 0u);
    EXPECT_NE(codec.last_error(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SilkCodecSetupTest,
    testing::Values(
        SetupCase{"EncoderSize", true, withEncoderSize(failSize), "silk get encoder status size error, errno =-5\n"},
        SetupCase{"EncoderInit", true, withEncoderInit(failEncoderInit), "silk initial encoder error, errno = -6\n"},
        SetupCase{"DecoderSize", false, withDecoderSize(failSize), "silk get decode3 status size error, errno =-5\n"},
        SetupCase{"DecoderInit", false, withDecoderInit(failDecoderInit), "silk initial decoder error, errno = -7\n"}),
    [](const testing::TestParamInfo<SetupCase>& info) { return info.param.name; });

TEST(SilkCodecTest, EachCodecCodesOneWayOnly) {
    SilkCodec encoder(true);
    SilkCodec decoder(false);
    const std::vector<int16_t> pcm(800, 1000);
    const uint8_t bytes[10] = {1, 2, 3};
    uint8_t* payload = nullptr;
    int16_t* out = nullptr;
    EXPECT_EQ(encoder.decode(bytes, sizeof(bytes), &out), 0u);
    EXPECT_EQ(decoder.encode(pcm.data(), 1600, &payload), 0u);
}

}  // namespace
