// Fuzz target: the received-datagram check, then the protobuf parse of the
// body of every command the client acts on, and the text form used in logs.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocal_msg_talkmeeting.pb.h"
#include "ptt/commands.h"
#include "ptt/packet.h"

namespace {

std::unique_ptr<google::protobuf::Message> messageFor(uint32_t cmd) {
    switch (cmd) {
        case PTT_PKT_PING_REP: return std::make_unique<ptt::PingResponse>();
        case PTT_PKT_USER_ACTION_REP: return std::make_unique<ptt::GroupUserActionRep>();
        case PTT_PKT_PUSH_GROUP_MEMBER_STATUS_REQ:
            return std::make_unique<ptt::PushGroupMemberStatusReq>();
        case PTT_PKT_GET_GROUP_INFO_REP: return std::make_unique<ptt::GetGroupInfoRep>();
        case PTT_CALL_USER_REP: return std::make_unique<ptt::CallUserRep>();
        case PPT_USER_CALLED_PUSH_REQ: return std::make_unique<ptt::UserCalledNotifyReq>();
        case PPT_PUSHED_USER_STATUS_REQ: return std::make_unique<ptt::NotifyUserStatusReq>();
        case PTT_PKT_CALL_GROUP_USER_REP: return std::make_unique<ptt::CallGroupUserRep>();
        case PTT_PKT_USER_CALLED_GROUP_NOTIFY_REQ:
            return std::make_unique<ptt::UserCalledGroupNotifyReq>();
        case PTT_PKT_CALLED_GROUP_USER_ACTION_REP:
            return std::make_unique<ptt::CalledGroupUserActionRep>();
        case PTT_PKT_PUSH_GROUP_USER_STATUS_REQ:
            return std::make_unique<ptt::PushGroupUserStatusReq>();
        case PTT_PKT_SOS_RECV_REQ: return std::make_unique<ptt::SosRecvRequest>();
        default: return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto packet = parseDatagram(data, size);
    if (!packet) {
        return 0;
    }
    if (packet->body.size() + PacketHeader::kSize > size) {
        __builtin_trap();  // a body must never reach past the datagram
    }
    auto msg = messageFor(packet->header.cmd);
    if (msg) {
        msg->ParsePartialFromString(packet->body);
        (void)msg->DebugString();
        if (packet->header.cmd == PTT_PKT_PUSH_GROUP_USER_STATUS_REQ) {
            // The group-user status push nests serialised member statuses in
            // its list; the client reads them as this does.
            const auto& push = static_cast<const ptt::PushGroupUserStatusReq&>(*msg);
            for (const auto& item : groupUserStatuses(push)) {
                (void)item.DebugString();
            }
        }
    }
    return 0;
}
