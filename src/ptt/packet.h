#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ptt/packet_header.h"

namespace google::protobuf {
class Message;
}
namespace ptt {
class BaseRequest;
class BaseResponse;
class NotifyGroupUserStatusReq;
class PushGroupUserStatusReq;
}  // namespace ptt

// Largest datagram the client sends; a request that would not fit is refused.
constexpr size_t kSendBufferSize = 8096;

// Serialises a message body. Builders set only the fields they name, so
// required fields may be missing: that is not an error on the wire.
bool serializeBody(const google::protobuf::Message& msg, std::string& body);

// Parses a received body into msg, keeping whatever fields parsed even when
// required ones are missing; false when the bytes are not a valid message.
bool parseBody(google::protobuf::Message& msg, const std::string& body);

// Frames a serialised body behind its header (sequence 0). False, leaving
// out untouched, when the datagram would exceed kSendBufferSize.
bool framePacket(uint32_t cmd, const std::string& body, std::string& out);

// A received datagram that passed the header check, with its body: the bytes
// from offset 16 up to the header's total length, never past the datagram.
struct ReceivedPacket {
    PacketHeader header;
    std::string body;
};

// Checks a received datagram; nothing when it is shorter than 16 bytes or its
// header fails the check.
std::optional<ReceivedPacket> parseDatagram(const void* data, size_t len);

// The BaseRequest every request carries: the session key, the user id,
// device 1, client version "1", device type "0", scene 1.
void fillBaseRequest(ptt::BaseRequest* base, const std::string& sessionKey, uint32_t uin);

// The BaseResponse of every reply the client sends: Ret 0, ErrMsg "0".
void fillBaseResponse(ptt::BaseResponse* base);

// The member statuses of a group-user status push (1862): the first Count
// items of its list (fewer when fewer are present), each a
// NotifyGroupUserStatusReq serialised in the item's CmdBuf and read as far as
// it parses. countExceeds, when given, tells whether Count named more items
// than the list holds.
std::vector<ptt::NotifyGroupUserStatusReq> groupUserStatuses(
    const ptt::PushGroupUserStatusReq& push, bool* countExceeds = nullptr);
