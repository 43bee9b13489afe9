// Wire bytes of signalling datagrams, pinned independently of our encoder,
// and the receive-side datagram check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocal_msg_talkmeeting.pb.h"
#include "ptt/commands.h"
#include "ptt/packet.h"

namespace {

// Prints each byte as two lowercase hex digits, high nibble first, separated by single spaces, so
// a byte 0x2b prints as "2b". Reading through unsigned char keeps bytes at 0x80 and above from
// giving a negative index.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Each int becomes one char, so only its low eight bits count.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Serializes the message and then frames it. A failure of either step is recorded without stopping
// the test, and whatever out holds then is returned as is.
std::string frame(uint32_t cmd, const google::protobuf::Message& msg) {
    std::string body, out;
    EXPECT_TRUE(serializeBody(msg, body));
    EXPECT_TRUE(framePacket(cmd, body, out));
    return out;
}

// The expected encoding of the base request that fillBaseRequest(..., "0", 1001) builds. It is
// shared by the ping and join tests and is 20 bytes long.
const char* kBase = "0a 12 0a 01 30 10 e9 07 18 01 22 03 0a 01 31 2a 01 30 30 01";

}  // namespace

TEST(SignallingWire, PingOfUser1001) {
    ptt::PingRequest req;
    fillBaseRequest(req.mutable_baserequest(), "0", 1001);
    req.mutable_currentsynckey()->set_ilen(1);
    req.mutable_currentsynckey()->set_buffer("1");
    const std::string d = frame(PTT_PKT_PING_REQ, req);
    // 43 = 16 header bytes + 20 bytes of the base request + 7 bytes after it.
    EXPECT_EQ(43u, d.size());
    EXPECT_EQ(std::string("00 00 00 2b 00 10 00 01 00 00 00 11 00 00 00 00 ") + kBase +
                  " 1a 05 08 01 12 01 31",
              hex(d));
}

TEST(SignallingWire, JoinGroupSeven) {
    ptt::GroupUserActionReq req;
    fillBaseRequest(req.mutable_baserequest(), "0", 1001);
    req.set_cmd(3);
    req.set_groupid(7);
    req.set_samplerate(0);
    req.set_codec(0);
    const std::string d = frame(PTT_PKT_USER_ACTION_REQ, req);
    // 44 = 16 header bytes + 20 bytes of the base request + the 8 bytes after it.
    EXPECT_EQ(44u, d.size());
    EXPECT_EQ(std::string("00 00 00 2c 00 10 00 01 00 00 00 14 00 00 00 00 ") + kBase +
                  " 10 03 18 07 20 00 28 00",
              hex(d));
}

TEST(SignallingWire, StatusOnlineCarriesClientVersionZero) {
    ptt::SetUserStatusReq req;
    fillBaseRequest(req.mutable_baserequest(), "0", 1001);
    // Setting the client version changes the base request, so the whole body is spelled out here:
    // 16 + 20 + 2 = 38 bytes.
    req.mutable_baserequest()->mutable_clientversion()->set_string("0");
    req.set_status(1);
    const std::string d = frame(PTT_PKT_SET_USER_STATUS_REQ, req);
    EXPECT_EQ(38u, d.size());
    EXPECT_EQ(
        "00 00 00 26 00 10 00 01 00 00 03 01 00 00 00 00 "
        "0a 12 0a 01 30 10 e9 07 18 01 22 03 0a 01 30 2a 01 30 30 01 10 01",
        hex(d));
}

TEST(SignallingWire, HangUpForPeerMinusOneIsAFiveByteVarint) {
    ptt::CalledUserActionReq req;
    fillBaseRequest(req.mutable_baserequest(), "0", 1001);
    // As an unsigned 32-bit value, -1 is 4294967295, which takes five varint bytes. Only the
    // header and the last 8 bytes are pinned.
    req.set_uin(static_cast<uint32_t>(-1));
    req.set_action(2);
    const std::string d = frame(PTT_PKT_CALLED_USER_ACTION_REQ, req);
    EXPECT_EQ(44u, d.size());
    EXPECT_EQ("00 00 00 2c 00 10 00 01 00 00 04 04 00 00 00 00", hex(d.substr(0, 16)));
    EXPECT_EQ("10 ff ff ff ff 0f 18 02", hex(d.substr(d.size() - 8)));
}

TEST(SignallingWire, ReplyRoundTripsThroughTheDatagramCheck) {
    ptt::GetGroupInfoRep rep;
    fillBaseResponse(rep.mutable_baseresponse());
    rep.mutable_groupname()->set_string("Dispatch {1}");
    const std::string d = frame(PTT_PKT_GET_GROUP_INFO_REP, rep);
    // parseDatagram splits the framed bytes back into header and body, and parseBody then reads
    // the body into a fresh message.
    const auto got = parseDatagram(d.data(), d.size());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(PTT_PKT_GET_GROUP_INFO_REP, got->header.cmd);
    ptt::GetGroupInfoRep back;
    ASSERT_TRUE(parseBody(back, got->body));
    EXPECT_FALSE(back.IsInitialized());  // required fields the builder left out stay absent
    EXPECT_EQ("Dispatch {1}", back.groupname().string());
    EXPECT_EQ("0", back.baseresponse().errmsg().string());
}

// A body of kSendBufferSize - 16 bytes plus the 16-byte header fills the send buffer exactly and
// is framed. One byte more is refused, and out is left as it was.
TEST(SignallingWire, OversizedRequestIsRefused) {
    std::string out = "untouched";
    EXPECT_TRUE(framePacket(1856, std::string(kSendBufferSize - 16, 'x'), out));
    EXPECT_EQ(kSendBufferSize, out.size());
    out = "untouched";
    EXPECT_FALSE(framePacket(1856, std::string(kSendBufferSize - 15, 'x'), out));
    EXPECT_EQ("untouched", out);
}

TEST(SignallingWire, HeaderEncodeWritesConstantsAndDecodeAdvances) {
    PacketHeader h;
    h.length = 20;
    h.headerLength = 99;  // ignored: the wire always says 16
    h.version = 7;        // ignored: the wire always says 1
    h.cmd = 2082;
    h.seq = 5;
    std::string wire;
    h.encode(wire);
    EXPECT_EQ("00 00 00 14 00 10 00 01 00 00 08 22 00 00 00 05", hex(wire));

    std::vector<uint8_t> buf(wire.begin(), wire.end());
    buf.insert(buf.end(), {1, 2, 3, 4});
    size_t pos = 0;
    PacketHeader back;
    // decode reads 16 bytes from pos and moves pos past them, leaving the four body bytes behind
    // in the buffer.
    EXPECT_TRUE(back.decode(buf, pos));
    EXPECT_EQ(16u, pos);
    // bodyLength is the total length less the header: 20 - 16 = 4.
    EXPECT_EQ(4u, back.bodyLength());
    EXPECT_EQ(2082u, back.cmd);
    EXPECT_EQ(5u, back.seq);

    // Reading to the end empties the buffer and rewinds.
    std::vector<uint8_t> exact(wire.begin(), wire.end());
    pos = 0;
    EXPECT_TRUE(back.decode(exact, pos));
    EXPECT_TRUE(exact.empty());
    EXPECT_EQ(0u, pos);

    // reset zeroes the length and restores version 1, the same value encode writes anyway.
    back.reset();
    EXPECT_EQ(0u, back.length);
    EXPECT_EQ(1u, back.version);
}

// One received datagram, whether parseDatagram accepts it, and the body length expected when it
// does.
struct DatagramCase {
    const char* name;
    std::string datagram;
    bool accepted;
    size_t bodyLength;
};

void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.name; }

class ReceivedDatagram : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(ReceivedDatagram, IsCheckedAndDelimited) {
    const DatagramCase& c = GetParam();
    const auto got = parseDatagram(c.datagram.data(), c.datagram.size());
    ASSERT_EQ(c.accepted, got.has_value());
    if (got) {
        EXPECT_EQ(c.bodyLength, got->body.size());
        // The body must be the bytes starting right after the 16-byte header.
        EXPECT_EQ(c.datagram.substr(16, c.bodyLength), got->body);
    }
}

namespace {
// Builds a 16-byte header: the total length in four big-endian bytes, then the header length and
// version in two bytes each, then two zero bytes, the command's low 16 bits, and a zero sequence
// number.
std::string header(uint32_t total, int headerLength, int version, uint32_t cmd) {
    return bytes({int(total >> 24), int((total >> 16) & 255), int((total >> 8) & 255),
                  int(total & 255), headerLength >> 8, headerLength & 255, version >> 8,
                  version & 255, 0, 0, int(cmd >> 8), int(cmd & 255), 0, 0, 0, 0});
}
}  // namespace

// Refused: fewer than 16 bytes, a total under 16, a version other than 1, or a header length other
// than 16. Accepted: a total past the datagram's end yields the 24 bytes actually there, and bytes
// beyond the total are dropped, so "abcdEXTRA" under a total of 20 yields "abcd".
INSTANTIATE_TEST_SUITE_P(
    Table, ReceivedDatagram,
    ::testing::Values(
        DatagramCase{"FifteenBytes", header(16, 16, 1, 18).substr(0, 15), false, 0},
        DatagramCase{"Empty", "", false, 0},
        DatagramCase{"TotalLengthTen", header(10, 16, 1, 18), false, 0},
        DatagramCase{"VersionTwo", header(20, 16, 2, 18) + "abcd", false, 0},
        DatagramCase{"HeaderLengthTwenty", header(20, 20, 1, 18) + "abcd", false, 0},
        DatagramCase{"TotalLongerThanDatagram", header(200, 16, 1, 18) + std::string(24, 'b'),
                     true, 24},
        DatagramCase{"TrailingBytesIgnored", header(20, 16, 1, 18) + "abcdEXTRA", true, 4},
        DatagramCase{"HeaderOnly", header(16, 16, 1, 99), true, 0},
        DatagramCase{"Valid", header(22, 16, 1, 518) + bytes({0x0a, 0x04, 0x08, 0x00, 0x12, 0x00}), true, 6}),
    [](const ::testing::TestParamInfo<DatagramCase>& info) { return info.param.name; });

TEST(SignallingSchema, HoldsEveryMessageAndField) {
    const auto* file = ptt::PingRequest::descriptor()->file();
    EXPECT_EQ("protocal_msg_talkmeeting.proto", file->name());
    EXPECT_EQ("ptt", file->package());
    EXPECT_EQ(0, file->enum_type_count());
    int fields = 0, required = 0, optional = 0, repeated = 0;
    for (int i = 0; i < file->message_type_count(); ++i) {
        const auto* m = file->message_type(i);
        EXPECT_EQ(0, m->nested_type_count()) << m->name();
        for (int f = 0; f < m->field_count(); ++f) {
            ++fields;
            switch (m->field(f)->label()) {
                case google::protobuf::FieldDescriptor::LABEL_REQUIRED: ++required; break;
                case google::protobuf::FieldDescriptor::LABEL_OPTIONAL: ++optional; break;
                case google::protobuf::FieldDescriptor::LABEL_REPEATED: ++repeated; break;
            }
        }
    }
    EXPECT_EQ(200, file->message_type_count());
    // The three labels cover every field: 467 + 157 + 2 = 626.
    EXPECT_EQ(626, fields);
    EXPECT_EQ(467, required);
    EXPECT_EQ(157, optional);
    EXPECT_EQ(2, repeated);

    // Declaration order of the one message whose numbers are out of order.
    const auto* push = file->FindMessageTypeByName("PushGroupMemberStatusReq");
    ASSERT_NE(nullptr, push);
    ASSERT_EQ(4, push->field_count());
    // Fields come back in declaration order, so the third field carries number 4 and the fourth
    // carries number 3.
    EXPECT_EQ(4, push->field(2)->number());
    EXPECT_EQ(3, push->field(3)->number());
    // Names keep their case, since the text form prints them.
    EXPECT_NE(nullptr, file->FindMessageTypeByName("PushVedioStatuReq"));
    EXPECT_NE(nullptr, file->FindMessageTypeByName("GetUserOfflineMsgIDRep"));
}

// Names are pinned exactly as they read, and an unlisted number such as 99 maps to "UNKNOWN".
TEST(SignallingSchema, CommandNames) {
    EXPECT_STREQ("PTT_PKT_PING_REQ", pttCommandName(17));
    EXPECT_STREQ("PPT_USER_CALLED_PUSH_REQ", pttCommandName(1026));
    EXPECT_STREQ("PTT_PKT_SOS_RECV_REP", pttCommandName(2083));
    EXPECT_STREQ("UNKNOWN", pttCommandName(99));
}
