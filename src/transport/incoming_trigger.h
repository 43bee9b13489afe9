#pragma once

// The hand-over of a received voice packet that no receive queue took to the
// voice sessions above the transport (their session map's incoming_trigger).
// The transport only calls it; whoever owns the sessions installs it with
// EndPointManager::setIncomingTrigger.
//
// Called on "event_loop" with no lock of the endpoint held, for a packet from
// the endpoint's media peer that carries the whole 12-byte session extension
// and no marker: one that came while no receive queue was registered, or,
// once the heard spurt's queue is gone, the oldest packet still kept of each
// spurt that waits at the endpoint, the spurts in the order they first came,
// until one registers a queue. It may register a receive queue with the same
// endpoint before it returns; the packet that raised it is then offered to
// that queue first. from is the packet's sender, so a session can insist on its own
// media peer; endpoint is the one that hands the packet over (alive for the
// call), so a session takes only what its own endpoint hands over: a
// hand-over still in the trigger when its session is released and a new one
// to the same media server raised must not raise a spurt in the new
// session, whose endpoint never gets that spurt's packets.

#include <cstdint>
#include <functional>

#include "net/net_address.h"

class UdpEndPoint;

using IncomingTrigger =
    std::function<void(uint32_t sessionType, uint32_t srcId, uint32_t dstId, uint32_t ssrc,
                       const NetAddress& from, const UdpEndPoint* endpoint)>;

// Whether a heard spurt raised now could be played (the sessions' sound
// device asks for audio). While it says no, the trigger is not called: every
// talker waits at the endpoint, in the order he came, and the one who waits
// longest is raised first once it says yes again (the endpoint asks at its
// heartbeat's ticks and with each packet). None installed: always yes.
// Called on "event_loop"; it must not block.
using IncomingGate = std::function<bool()>;
