/*
 * Builds the bytes a session sends (the heartbeat payload and the RTP header extension) and the
 * media server's IPv4 address, and carries one session through its life. Construction takes an
 * endpoint for the peer's port and, for a non-zero engross id, claims the scheduler. Each creating
 * method checks released_ under lock_ before handing a new spurt or heartbeat on. release()
 * empties endpoint_ under lock_ on its first call only, then undoes the endpoint and scheduler
 * state after dropping that lock.
 */
#include "voice/session.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/logger.h"
#include "transport/endpoint_manager.h"
#include "voice/incoming_transaction.h"
#include "voice/outgoing_transaction.h"
#include "voice/stream_play_scheduler.h"

namespace {

// Most significant byte first, whatever the host's order: 0x01020304 is written as 01 02 03 04.
void putBe32(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// The payload starts as kLength zeros, so every byte not set here stays 0; byte 1 is 0x10 when
// sixth is 0 and 0x11 for any other sixth.
std::vector<uint8_t> heartbeatPayload(uint32_t uin, uint32_t fourth, uint32_t sixth) {
    std::vector<uint8_t> payload(SessionHeartbeat::kLength, 0);
    payload[0] = 0x1C;
    payload[1] = static_cast<uint8_t>(0x10 + (sixth != 0 ? 1 : 0));
    putBe32(&payload[4], uin);
    putBe32(&payload[8], fourth);
    payload[15] = 0x1C;
    return payload;
}

}  // namespace

// The payload is built before the base is constructed because it is an argument of EptHeartBeat;
// fifth and sixth go to the base unchanged.
SessionHeartbeat::SessionHeartbeat(const std::string& ip, uint16_t port, uint32_t uin,
                                   uint32_t fourth, uint32_t fifth, uint32_t sixth)
    : EptHeartBeat(ip, port, heartbeatPayload(uin, fourth, sixth), fifth, sixth), uin(uin) {}

// Value-initialised, so bytes 10 and 11 stay 0; only the low byte of sessionType is kept, so
// 0x1234 is written as 0x34.
std::array<uint8_t, 12> sessionExtension(uint32_t srcId, uint32_t dstId, uint32_t sessionType) {
    std::array<uint8_t, 12> ext{};
    putBe32(&ext[0], srcId);
    putBe32(&ext[4], dstId);
    ext[8] = static_cast<uint8_t>(sessionType & 0xFF);
    ext[9] = 0x21;
    return ext;
}

// ip is stored without conversion because it already arrives in network byte order; only the port
// goes through htons.
NetAddress mediaAddress(uint32_t ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = ip;
    return NetAddress(addr);
}

Session::Session(const NetAddress& peer, int32_t egrossId, EndPointManager& endpoints,
                 const SourceContext& sources)
    : peer_(peer),
      endpoint_(endpoints.createEndpoint(peer.port())),
      egrossId_(egrossId),
      endpoints_(endpoints),
      sources_(sources) {
    // A zero id leaves the scheduler alone; release() clears under the same condition, so a claim
    // and its clearing always come in pairs.
    if (egrossId_ != 0) {
        sources_.scheduler->setEngross(egrossId_);
    }
}

Session::~Session() = default;

// Only the first call finds released_ false and takes the endpoint; every later call returns at
// once, so the teardown below runs at most once.
void Session::release() {
    std::shared_ptr<UdpEndPoint> endpoint;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (released_) {
            return;
        }
        released_ = true;
        // From here on endpoint_ is empty, so endpoint(), createIncomingTransaction and
        // start_HeartBeat see no endpoint.
        endpoint.swap(endpoint_);
    }
    if (endpoint) {
        endpoint->removeHeartBeat(peer_.ip(), peer_.port());
        // What the session has under way ends with it: the talker's spurt
        // sends its end, the heard spurt plays what it holds, and nothing
        // more is heard or sent through its endpoint.
        sources_.scheduler->stopRecordThrough(endpoint.get());
        // Receiving ends only after the scheduler has stopped recording through this endpoint, and
        // the endpoint goes back to the manager last.
        endpoint->endReceiving();
        endpoints_.releaseEndpoint(endpoint);
    }
    if (egrossId_ != 0) {
        sources_.scheduler->clearEngross();
    }
}

bool Session::released() const {
    std::lock_guard<std::mutex> lock(lock_);
    return released_;
}

std::shared_ptr<UdpEndPoint> Session::endpoint() const {
    std::lock_guard<std::mutex> lock(lock_);
    return endpoint_;
}

// The spurt is built and handed over under lock_, so release() cannot take the endpoint between
// the check and the hand-over. Only a refused spurt is deleted here.
bool Session::createIncomingTransaction(uint32_t ssrc) {
    LOG(1) << "createIncomingTransaction, " << peer_.ip() << ":" << peer_.port();
    std::lock_guard<std::mutex> lock(lock_);
    if (released_ || !endpoint_) {
        LOG(3) << "createIncomingTransaction refused, the session has no endpoint";
        return false;
    }
    auto* spurt = new IncomingTransaction(peer_, endpoint_, ssrc, egrossId_, sources_);
    if (!sources_.scheduler->delegateIncoming(spurt, false)) {
        delete spurt;
        return false;
    }
    return true;
}

void Session::createSpeak(uint32_t ssrc, uint32_t srcId, uint32_t dstId, uint32_t sessionType) {
    LOG(1) << "Session::create speak net param" << ", ssrc=" << ssrc << ", srcId=" << srcId
           << ", dstId=" << dstId << ", sesstype=" << sessionType;
    std::lock_guard<std::mutex> lock(lock_);
    if (released_) {
        LOG(3) << "Session::create speak ignored, the session was released";
        return;
    }
    const std::array<uint8_t, 12> extension = sessionExtension(srcId, dstId, sessionType);
    uint32_t uid = 0;
    uint32_t dst = 0;
    // The ids are read back in host order for the log only, so on a little-endian host a srcId of
    // 1 is logged as 16777216.
    std::memcpy(&uid, &extension[0], 4);
    std::memcpy(&dst, &extension[4], 4);
    LOG(1) << "Session::create speak ssrc:" << ssrc << ", uid:" << uid << ", dstid:" << dst
           << ", sesstype:" << sessionType << ", len:" << extension.size() << ", id:" << 0;
    RTPSendParams params;
    params.ssrc = ssrc;
    params.extension = extension.data();
    params.extensionLength = extension.size();
    params.extensionProfile = 0;
    // The session keeps no pointer to the new transaction; it becomes the scheduler's record
    // source, replacing the previous one.
    sources_.scheduler->setRecordSource(
        new OutgoingTransaction(peer_, endpoint_, params, sources_));
}

void Session::start_HeartBeat(uint32_t ip, uint16_t port, uint32_t uin) {
    const NetAddress target = mediaAddress(ip, port);
    LOG(1) << "start_HeartBeat - " << target.toString() << ", uid:" << uin;
    std::lock_guard<std::mutex> lock(lock_);
    if (released_) {
        LOG(3) << "start_HeartBeat ignored, the session was released";
        return;
    }
    if (!endpoint_) {
        LOG(3) << "start_HeartBeat failed, the session has no endpoint";
        return;
    }
    // With kHeartbeatCarried as the non-zero sixth argument, byte 1 of this payload is 0x11.
    const SessionHeartbeat heartbeat(target.ip(), target.port(), uin, kHeartbeatValue,
                                     kHeartbeatCarried, kHeartbeatCarried);
    endpoint_->addHeartBeat(heartbeat);
}

// Takes no lock and does not check released_: it acts only on the scheduler.
void Session::stopSpeak() {
    LOG(0) << "Session::stopSpeak";
    sources_.scheduler->stopRecord();
}
