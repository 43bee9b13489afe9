/*
 * Unit tests for RTPProtocol's parse, decode and encode, built on the packet builders and the
 * process-wide log capture. Each test starts from an empty captured log, builds or receives a
 * packet, then checks the wire bytes, the fields that decoding gives back, or the error line
 * logged when a datagram or packet is refused. Two parameterized suites run the three spurt packet
 * kinds through an encode, parse, decode and re-encode round trip, and feed malformed datagrams to
 * both parse and decode. The other tests pin header-length arithmetic, CSRC and extension
 * placement, padding, payload-type checks, send-time stamping and extension ownership.
 */
#include "transport/rtp_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/utils.h"
#include "transport/log_capture.h"
#include "transport/rtp_packets.h"

using namespace rtptest;

namespace {

class RtpTest : public testing::Test {
protected:
    // The capture is shared by the whole process, so clearing it here is what keeps one test's log
    // lines out of another test's count.
    void SetUp() override { log.clear(); }

    bool parse(const std::string& d) {
        return codec.parse(reinterpret_cast<const uint8_t*>(d.data()),
                           static_cast<uint32_t>(d.size()));
    }

    RTPProtocol codec;
    // Taking the instance also switches logging on at debug level, which the refusal tests depend
    // on to see their error lines.
    LogCapture& log = LogCapture::instance();
};

// The three packet kinds of a spurt, encoded and parsed side by side.
struct KindCase {
    const char* name;
    // A plain function pointer, so the captureless lambdas in kKinds convert to it; each call
    // builds a fresh packet, so no case shares state with another.
    std::shared_ptr<RTPObject> (*build)();
    // Blanks are only for readability; unhex drops them.
    const char* wireHex;
};

const SpurtIds kIds{7, 9, 1, 0x11223344};

const KindCase kKinds[] = {
    {"start", [] { return startPacket(kIds, 0); },
     "90000000 00000000 11223344 00000003 00000007 00000009 01210000"},
    {"voice", [] { return voicePacket(kIds, 1, std::string("\x04\x00silk\x00\x00", 8)); },
     "90600001 00000000 11223344 00000003 00000007 00000009 01210000 0400 73696c6b 0000"},
    {"end", [] { return endPacket(kIds, 0xFFFF); },
     "90e0ffff 00000000 11223344 00000003 00000007 00000009 01210000"},
};

class RtpKindTest : public RtpTest, public testing::WithParamInterface<KindCase> {};

TEST_P(RtpKindTest, EncodesToItsBytesAndParsesBack) {
    auto p = GetParam().build();
    const std::string bytes = wire(p);
    std::string expected = unhex(GetParam().wireHex);
    // The end packet carries 100 zero bytes of payload, which is too long to spell out in hex, so
    // they are appended here: 28 header bytes plus 100 gives 128.
    if (std::string(GetParam().name) == "end") {
        expected += std::string(100, '\0');
        EXPECT_EQ(p->packetLength, 128u);
    }
    EXPECT_EQ(hex(bytes), hex(expected));
    EXPECT_TRUE(p->encoded);

    // parse only validates the datagram, while received() also decodes it into a fresh RTPObject,
    // so both paths are checked.
    ASSERT_TRUE(parse(bytes));
    auto back = received(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->payloadType, p->payloadType);
    EXPECT_EQ(back->marker, p->marker);
    EXPECT_EQ(back->sequence, p->sequence);
    EXPECT_EQ(back->ssrc, p->ssrc);
    ASSERT_TRUE(back->hasExtension);
    EXPECT_EQ(back->extensionProfile, 0);
    ASSERT_EQ(back->extensionLength, 12u);
    EXPECT_EQ(std::memcmp(back->extensionData, p->extensionData, 12), 0);
    EXPECT_EQ(back->payloadLength, p->payloadLength);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back->payload), back->payloadLength),
              std::string(reinterpret_cast<char*>(p->payload), p->payloadLength));
    // Decoding points into the packet's own buffer, copying nothing.
    EXPECT_EQ(back->payload, back->buffer.get() + 28);
    EXPECT_EQ(back->extensionData, back->buffer.get() + 16);
    // A decoded packet is not marked encoded, so the encode call below actually rewrites the
    // buffer rather than short-circuiting.
    EXPECT_FALSE(back->encoded);

    // The decoded packet encodes to the same bytes again.
    EXPECT_TRUE(codec.encode(back));
    EXPECT_EQ(back->packetLength, bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back->buffer.get()), back->packetLength), bytes);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RtpKindTest, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtpTest, ReceivedSessionExtensionNamesTheSpurt) {
    auto p = received(wire(voicePacket({0x01020304, 0xA0B0C0D0, 0, 5}, 3, "xx")));
    ASSERT_NE(p, nullptr);
    const uint8_t* e = p->extensionData;
    // The 12 bytes are srcId, then dstId, then the type byte (0 here), then the 0x21 and two zero
    // bytes that sessionExtension always appends.
    EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(e), 12)), "01020304a0b0c0d000210000");
}

TEST_F(RtpTest, HeaderLengthOfDescriptions) {
    // With no description there is only the 12-byte fixed header.
    EXPECT_EQ(RTPProtocol::headerLength(nullptr), 12u);
    const struct {
        RTPDescription desc;
        uint64_t length;
    } cases[] = {{{3, 0}, 28}, {{0, 0}, 12}, {{3, 1}, 32}, {{0, 15}, 72}};
    for (const auto& c : cases) {
        EXPECT_EQ(RTPProtocol::headerLength(&c.desc), c.length);
    }
}

TEST_F(RtpTest, OneCsrcMovesTheExtensionBehindIt) {
    const RTPDescription desc{3, 1};
    ASSERT_EQ(RTPProtocol::headerLength(&desc), 32u);
    auto p = std::make_shared<RTPObject>(nullptr, 32 + 2);
    p->payload = p->buffer.get() + 32;
    p->payloadLength = 2;
    p->payload[0] = 'h';
    p->payload[1] = 'i';
    // The value is stored in memory order and sent unswapped, which is why the wire bytes at
    // offset 12 read aabbccdd.
    const uint32_t csrc = 0xDDCCBBAA;  // wire order as it stands in memory
    p->setCsrcList(&csrc, 1);
    const auto ext = sessionExtension(kIds);
    p->setExtension(0, ext.data(), ext.size());
    p->payloadType = 96;
    p->decoded = true;
    const std::string bytes = wire(p);
    ASSERT_EQ(bytes.size(), 34u);
    // One CSRC goes into the low bits of the first byte, which next to the extension-marked start
    // packets' 0x90 gives 0x91.
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x91);
    // The CSRC takes bytes 12 to 15, pushing the extension header to 16 and its data to 20, so the
    // payload starts at 32.
    EXPECT_EQ(hex(bytes.substr(12, 4)), "aabbccdd");
    EXPECT_EQ(hex(bytes.substr(16, 4)), "00000003");
    EXPECT_EQ(hex(bytes.substr(20, 12)), hex(std::string(ext.begin(), ext.end())));
    EXPECT_EQ(bytes.substr(32), "hi");

    auto back = received(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->csrcCount, 1u);
    EXPECT_EQ(back->csrcList[0], csrc);
    EXPECT_EQ(back->extensionData, back->buffer.get() + 20);
    EXPECT_EQ(back->payloadLength, 2u);
}

TEST_F(RtpTest, TwelveBytesWithoutExtensionIsAnEmptyPacket) {
    // Exactly the fixed header with no extension, so parse accepts it and decode leaves an empty
    // payload.
    const std::string bytes = unhex("80000001 00000002 00000003");
    EXPECT_TRUE(parse(bytes));
    auto p = received(bytes);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->hasExtension);
    EXPECT_EQ(p->payloadLength, 0u);
    EXPECT_EQ(p->sequence, 1);
    EXPECT_EQ(p->timestamp, 2u);
    EXPECT_EQ(p->ssrc, 3u);
}

TEST_F(RtpTest, ExtensionOfNoWordsIsNoExtension) {
    // The extension flag is set but the length word is zero, so the header ends at 16 and the last
    // two bytes, abcd, are the payload.
    auto p = received(unhex("90600001 00000000 00000005 00000000 abcd"));
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->hasExtension);
    EXPECT_EQ(p->extensionData, nullptr);
    EXPECT_EQ(p->extensionLength, 0u);
    EXPECT_EQ(p->payloadLength, 2u);
}

TEST_F(RtpTest, PaddingIsLeftOutOfThePayload) {
    // Padding is flagged and the last byte, 3, removes the final three bytes (00 03 03) from the
    // five after the header, leaving "AB".
    auto p = received(unhex("a0600001 00000000 00000005 4142 0003 03"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->payloadLength, 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p->payload), 2), "AB");
}

// Malformed datagrams: refused before anything is allocated, with the log
// line that names the fault.
struct MalformedCase {
    const char* name;
    std::string datagram;
    std::string logLine;
};

class RtpMalformedTest : public RtpTest, public testing::WithParamInterface<MalformedCase> {};

TEST_P(RtpMalformedTest, IsRefusedAndLogged) {
    const std::string& d = GetParam().datagram;
    // A copy with nothing behind it, so that a read past the end is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[d.size()]);
    std::memcpy(exact.get(), d.data(), d.size());
    EXPECT_FALSE(codec.parse(exact.get(), static_cast<uint32_t>(d.size())));
    // Records are stored as level|[file:line]text, so the leading "]" anchors the match to the
    // start of the message text.
    EXPECT_TRUE(log.contains("]" + GetParam().logLine, "error"))
        << testing::PrintToString(log.lines());

    // Decode refuses it too, leaving the packet as it was.
    auto p = std::make_shared<RTPObject>(exact.get(), d.size());
    // The same bytes are refused by decode as well, and the following checks confirm that the
    // packet's fields stay at their defaults.
    EXPECT_FALSE(codec.decode(p, exact.get(), d.size()));
    EXPECT_FALSE(p->decoded);
    EXPECT_EQ(p->payload, nullptr);
    EXPECT_EQ(p->ssrc, 0u);
}

// Worked offsets: ExtensionDataCut has 12 + 4 + 3 words of 4 = 28 > 20; ExtensionWordsMax has 16 +
// 65535 × 4 = 262156; CsrcCountPastEnd has 15 CSRCs, so 12 + 60 = 72; PaddingPastHeader claims 5
// padding bytes where only 2 follow the header.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, RtpMalformedTest,
    testing::Values(
        MalformedCase{"Short", unhex("8000000100000002000000"),
                      "rtp protocol parse failed, len=11"},
        MalformedCase{"Version1", unhex("40000001 00000002 00000003"),
                      "rtp protocol parse failed, rtp version=" + std::string(1, '\x01')},
        MalformedCase{"Version0", std::string(12, '\0'),
                      "rtp protocol parse failed, rtp version=" + std::string(1, '\0')},
        MalformedCase{"ExtensionHeaderCut", unhex("90000001 00000002 00000003 0000"),
                      "rtp protocol parse failed, extension header beyond packet, len=14, "
                      "offset=12"},
        MalformedCase{"ExtensionDataCut", unhex("90000001 00000002 00000003 00000003 00000007"),
                      "rtp protocol parse failed, pktlen=20, pading=0, offset=28"},
        MalformedCase{"ExtensionWordsMax", unhex("90000001 00000002 00000003 0000ffff"),
                      "rtp protocol parse failed, pktlen=16, pading=0, offset=262156"},
        MalformedCase{"CsrcCountPastEnd", unhex("8f000001 00000002 00000003 00000004"),
                      "rtp protocol parse failed, pktlen=16, pading=0, offset=72"},
        MalformedCase{"CsrcsThenExtensionCut",
                      unhex("92000001 00000002 00000003 00000004 00000005 00"),
                      "rtp protocol parse failed, extension header beyond packet, len=21, "
                      "offset=20"},
        MalformedCase{"PaddingPastHeader", unhex("a0000001 00000002 00000003 41 05"),
                      "rtp protocol parse failed, pktlen=14, pading=5, offset=12"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RtpTest, DecodeRefusesWhatIsNoRtpPacketOrTooShort) {
    class Other : public ProtoObject {
        void stampSendTime() override {}
    };
    const std::string bytes = wire(startPacket(kIds, 0));
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    // The object is not an RTPObject, so decode has no RTP fields to fill and must refuse it.
    EXPECT_FALSE(codec.decode(std::make_shared<Other>(), data, bytes.size()));
    // Eleven bytes are one short of the fixed header.
    EXPECT_FALSE(codec.decode(std::make_shared<RTPObject>(data, 11), data, 11));
    EXPECT_EQ(log.count("]rtp protocol decode failed, len=%d11", "error"), 1u);
    // A buffer shorter than the datagram would leave the payload outside it.
    EXPECT_FALSE(codec.decode(std::make_shared<RTPObject>(data, 20), data, bytes.size()));
    // A null source is refused even when the packet's own buffer is big enough.
    EXPECT_FALSE(codec.decode(std::make_shared<RTPObject>(data, bytes.size()), nullptr, 28));
}

// Payload types the encoder refuses and takes.
TEST_F(RtpTest, EncodeChecksThePayloadType) {
    const struct {
        int pt;
        bool ok;
    } cases[] = {{0, true},  {71, true},  {72, false},  {73, false}, {74, true},
                 {96, true}, {127, true}, {128, false}, {255, false}};
    for (const auto& c : cases) {
        log.clear();
        auto p = voicePacket(kIds, 0, "ab");
        p->payloadType = static_cast<uint8_t>(c.pt);
        EXPECT_EQ(codec.encode(p), c.ok) << c.pt;
        EXPECT_EQ(p->encoded, c.ok) << c.pt;
        // The expected line ends with the payload type as one raw character.
        EXPECT_EQ(log.contains("]RtpProtocol encode rtp with invalid payloadtype = " +
                                   std::string(1, static_cast<char>(c.pt)),
                               "error"),
                  !c.ok)
            << c.pt;
    }
}

TEST_F(RtpTest, EncodeRefusals) {
    auto nothingWritten = [](const std::shared_ptr<RTPObject>& p) {
        // The test packets start with zero bytes up to 28, so any nonzero byte in the header
        // region means encode wrote part of a header before refusing.
        for (uint64_t i = 0; i < 28 && i < p->bufferSize; ++i) {
            if (p->buffer[i] != 0) {
                return false;
            }
        }
        return !p->encoded && p->packetLength == 0;
    };

    EXPECT_FALSE(codec.encode(nullptr));
    EXPECT_TRUE(log.contains("]rtp encode failed, obj is null", "error"));

    auto undecoded = voicePacket(kIds, 0, "ab");
    undecoded->decoded = false;
    EXPECT_FALSE(codec.encode(undecoded));
    EXPECT_TRUE(log.contains("]rtp encode failed, obj is not decoded", "error"));
    EXPECT_TRUE(nothingWritten(undecoded));

    log.clear();
    auto crowded = voicePacket(kIds, 0, "ab");
    std::vector<uint32_t> csrcs(16, 1);
    crowded->setCsrcList(csrcs.data(), 16);
    // Sixteen CSRCs are refused without any log line, which is why the check is for an empty log
    // rather than a message.
    EXPECT_FALSE(codec.encode(crowded));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(nothingWritten(crowded));

    // An 11-byte buffer cannot hold even the 12-byte fixed header.
    auto tiny = std::make_shared<RTPObject>(nullptr, 11);
    tiny->decoded = true;
    EXPECT_FALSE(codec.encode(tiny));
    EXPECT_TRUE(log.contains("]rtp encode failed,  pktlen=%d11", "error"));

    // The header does not fit the buffer.
    auto cramped = std::make_shared<RTPObject>(nullptr, 20);
    const auto ext = sessionExtension(kIds);
    cramped->setExtension(0, ext.data(), ext.size());
    cramped->decoded = true;
    EXPECT_FALSE(codec.encode(cramped));
    EXPECT_TRUE(log.contains("]rtp encode failed,  pktlen=%d20", "error"));

    // A payload length reaching past the buffer would send bytes beyond it.
    auto overlong = voicePacket(kIds, 0, "ab");
    // 28 + 3 = 31 exceeds the 30-byte buffer, and the logged length is that buffer size.
    overlong->payloadLength = 3;
    EXPECT_FALSE(codec.encode(overlong));
    EXPECT_TRUE(log.contains("]rtp encode failed,  pktlen=%d30", "error"));
    EXPECT_TRUE(nothingWritten(overlong));
}

TEST_F(RtpTest, EncodeIntoAGivenDestinationWritesOnlyTheHeader) {
    auto p = startPacket(kIds, 5);
    uint8_t dest[28] = {};
    // A 27-byte destination is one byte short of the 28-byte header, so encode refuses it.
    EXPECT_FALSE(codec.encode(p, dest, 27));
    EXPECT_TRUE(codec.encode(p, dest, sizeof dest));
    EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(dest), 28)),
              hex(unhex("90000005 00000000 11223344 00000003 00000007 00000009 01210000")));
    // The start packet has no payload, so the packet length equals the header alone.
    EXPECT_EQ(p->packetLength, 28u);
}

TEST_F(RtpTest, TheWireTimestampIsTheSendTime) {
    auto a = voicePacket(kIds, 0, "ab");
    auto b = voicePacket(kIds, 1, "cd");
    a->timestamp = 1;
    b->timestamp = 0xABCDEF01;
    wire(a);
    wire(b);
    // stampSendTime rewrites the timestamp in the already encoded buffer, so both the 1 and the
    // 0xABCDEF01 set above are overwritten with a millisecond clock value.
    const uint32_t before = static_cast<uint32_t>(nowMs());
    a->stampSendTime();
    b->stampSendTime();
    const uint32_t after = static_cast<uint32_t>(nowMs());
    const auto stamped = [](const std::shared_ptr<RTPObject>& p) {
        return received(std::string(reinterpret_cast<char*>(p->buffer.get()), p->packetLength))
            ->timestamp;
    };
    // Unsigned, so a stamp before "before" wraps far above the span: one
    // comparison bounds it on both sides.
    for (const auto& p : {a, b}) {
        EXPECT_LE(stamped(p) - before, after - before);
    }
    // Equal stamps are only guaranteed when no millisecond boundary passed between the two calls.
    if (before == after) {
        EXPECT_EQ(stamped(a), stamped(b));
    }
}

TEST_F(RtpTest, OwnedExtensionOutlivesTheBuildersStorage) {
    auto p = std::make_shared<RTPObject>(nullptr, 28);
    {
        auto ext = sessionExtension(kIds);
        p->setExtension(0, ext.data(), ext.size());
        // setExtension keeps its own copy, so overwriting the source with 0xEE leaves the wire
        // bytes unchanged.
        std::fill(ext.begin(), ext.end(), 0xEE);
    }
    p->decoded = true;
    EXPECT_TRUE(p->extensionOwned);
    // The packet has no payload, so everything after offset 16 is the 12 extension bytes.
    EXPECT_EQ(hex(wire(p).substr(16)), "000000070000000901210000");
    // Decoding a datagram into the packet drops the owned copy.
    const std::string other = wire(startPacket({1, 2, 0, 3}, 0));
    auto q = std::make_shared<RTPObject>(other.data(), other.size());
    q->setExtension(0, reinterpret_cast<const uint8_t*>("abcd"), 4);
    // Decoding points the extension into the buffer at offset 16, replacing the four owned bytes
    // set just before.
    ASSERT_TRUE(codec.decode(q, q->buffer.get(), other.size()));
    EXPECT_FALSE(q->extensionOwned);
    EXPECT_EQ(q->extensionData, q->buffer.get() + 16);
}

}  // namespace
