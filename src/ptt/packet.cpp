/*
 * Turns protobuf messages into signalling datagrams and back: a body is serialised, then
 * framePacket puts a PacketHeader in front of it; a received datagram is checked by parseDatagram
 * and its body parsed with parseBody. It also fills the fixed BaseRequest and BaseResponse fields
 * and unpacks the member statuses nested inside a group-user status push.
 */
#include "ptt/packet.h"

#include <algorithm>
#include <vector>

#include "protocal_msg_talkmeeting.pb.h"

bool serializeBody(const google::protobuf::Message& msg, std::string& body) {
    body.clear();
    return msg.SerializePartialToString(&body);
}

bool parseBody(google::protobuf::Message& msg, const std::string& body) {
    return msg.ParsePartialFromString(body);
}

bool framePacket(uint32_t cmd, const std::string& body, std::string& out) {
    // With kSendBufferSize 8096 and a 16-byte header, a body of 8080 bytes fits and one of 8081 is
    // refused.
    if (body.size() > kSendBufferSize - PacketHeader::kSize) {
        return false;
    }
    PacketHeader header;
    header.length = static_cast<uint32_t>(PacketHeader::kSize + body.size());
    header.cmd = cmd;
    header.seq = 0;
    out.clear();
    out.reserve(header.length);
    header.encode(out);
    out += body;
    return true;
}

std::optional<ReceivedPacket> parseDatagram(const void* data, size_t len) {
    if (len < PacketHeader::kSize) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    // decode() takes a mutable buffer that it may clear, so the datagram is copied rather than
    // read in place.
    std::vector<uint8_t> buf(bytes, bytes + len);
    size_t pos = 0;
    ReceivedPacket packet;
    if (!packet.header.decode(buf, pos)) {
        return std::nullopt;
    }
    // A header naming more than arrived keeps only what arrived: length 100 in a 40-byte datagram
    // gives a 24-byte body. decode() has already ensured the length is at least 16.
    const size_t end = std::min<size_t>(packet.header.length, len);
    packet.body.assign(reinterpret_cast<const char*>(bytes) + PacketHeader::kSize,
                       end - PacketHeader::kSize);
    return packet;
}

void fillBaseRequest(ptt::BaseRequest* base, const std::string& sessionKey, uint32_t uin) {
    base->set_sessionkey(sessionKey);
    base->set_uin(uin);
    base->set_deviceid(1);
    base->mutable_clientversion()->set_string("1");
    base->set_devicetype("0");
    base->set_scene(1);
}

void fillBaseResponse(ptt::BaseResponse* base) {
    base->set_ret(0);
    base->mutable_errmsg()->set_string("0");
}

std::vector<ptt::NotifyGroupUserStatusReq> groupUserStatuses(const ptt::PushGroupUserStatusReq& push,
                                                             bool* countExceeds) {
    const auto& list = push.userstatus();
    const uint32_t present = static_cast<uint32_t>(list.list_size());
    if (countExceeds != nullptr) {
        *countExceeds = list.count() > present;
    }
    // E.g. Count 5 with 3 items present reads 3 items and reports countExceeds.
    const uint32_t n = std::min(list.count(), present);
    std::vector<ptt::NotifyGroupUserStatusReq> items(n);
    for (uint32_t i = 0; i < n; ++i) {
        // parseBody's result is not checked, so each item is returned as far as it parsed.
        parseBody(items[i], list.list(static_cast<int>(i)).cmdbuf().buffer());
    }
    return items;
}
