#pragma once

// The voice side of one group or call: the media server signalling named,
// the endpoint through which voice goes to and comes from it, and the
// engross id that makes a one-to-one call exclusive. The signalling client
// raises one through the session map when it enters a group or a call,
// starts its heartbeat, has it create a talk spurt on each talk press and
// releases it when it leaves.
//
// The signalling side may still hold a session after its release (it holds
// them by shared ownership). So everything a session changes outside itself
// (the endpoint's heartbeat and map entry, the scheduler's engross id) is
// undone by release(), once, under the session map's lock; a released
// session creates no talk spurt and starts no heartbeat, and its destructor
// only lets its share of the endpoint go. A late holder can therefore never
// undo what a newer session set up.
//
// Locks: the session map's lock, then the session's own, then the
// scheduler's, the endpoint manager's and the endpoints'.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/net_address.h"
#include "transport/udp_endpoint.h"
#include "voice/source_context.h"

class EndPointManager;

// The 16-byte session heartbeat: 1C, 10 (+1 when the sixth argument is not
// 0), 00 00, the user id big-endian, the fourth argument big-endian, 00 00 00
// 1C. The fifth and sixth arguments are the record's two carried values.
class SessionHeartbeat : public EptHeartBeat {
public:
    static constexpr size_t kLength = 16;

    SessionHeartbeat(const std::string& ip, uint16_t port, uint32_t uin, uint32_t fourth,
                     uint32_t fifth, uint32_t sixth);
    ~SessionHeartbeat() override = default;

    const uint32_t uin;
};

// The 12-byte RTP header extension of every packet of a talk spurt: source
// id and destination id big-endian, the session type's low 8 bits, 0x21,
// two zeros.
std::array<uint8_t, 12> sessionExtension(uint32_t srcId, uint32_t dstId, uint32_t sessionType);

// An IPv4 address as signalling gives it (32 bits in network byte order) and
// a port (host byte order).
NetAddress mediaAddress(uint32_t ip, uint16_t port);

class Session {
public:
    // The heartbeat's fourth, fifth and sixth arguments.
    static constexpr uint32_t kHeartbeatValue = 120;
    static constexpr uint32_t kHeartbeatCarried = 60;

    // Takes the endpoint of the peer's port from endpoints (an existing one is
    // shared); with egrossId not 0 the scheduler plays only what this session
    // hears. sources: the scheduler and devices of its talk spurts.
    Session(const NetAddress& peer, int32_t egrossId, EndPointManager& endpoints,
            const SourceContext& sources);
    // Lets its share of the endpoint go; the teardown is release()'s.
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The teardown, once: the heartbeat for the peer removed, the endpoint
    // released from the manager, the engross id cleared. Called by the
    // session map.
    void release();
    bool released() const;

    // A heard spurt of this SSRC, handed to the scheduler without
    // preemption; false (and nothing left) when the scheduler refuses it.
    bool createIncomingTransaction(uint32_t ssrc);
    // A talk spurt to dstId, the scheduler's record source from now on.
    void createSpeak(uint32_t ssrc, uint32_t srcId, uint32_t dstId, uint32_t sessionType);
    // The session heartbeat of uin towards ip (network byte order) and port.
    void start_HeartBeat(uint32_t ip, uint16_t port, uint32_t uin);
    // Ends the scheduler's talk spurt, whichever session created it; also
    // after release, so that a release of the talk button always ends it.
    void stopSpeak();

    const NetAddress& peer() const { return peer_; }
    int32_t egrossId() const { return egrossId_; }
    // None once released, or when none could be made.
    std::shared_ptr<UdpEndPoint> endpoint() const;

private:
    const NetAddress peer_;
    std::shared_ptr<UdpEndPoint> endpoint_;  // under lock_
    const int32_t egrossId_;
    EndPointManager& endpoints_;
    const SourceContext sources_;
    mutable std::mutex lock_;
    bool released_ = false;  // under lock_
};
