#pragma once

// The voice socket towards one remote media port: sends the packets of the
// current outgoing spurt and the session heartbeat, and receives every
// datagram from the media server. A packet of the heard spurt goes into that
// spurt's receive queue, in its place, unless it repeats or is far too late;
// another packet of the media peer is kept a while in a pending list, and
// handed to the incoming trigger first (which may start a heard spurt for
// it) when no heard spurt holds the receive queue. Once the heard one is
// gone, the spurts waiting in pending are raised in the order they came.
// Packets of a spurt that ended a short while ago, and replies to the
// heartbeat, are dropped.
//
// Threads: everything named "loop thread" runs on "event_loop"; the queue
// registrations come from "player_scheduler" (and, for a receive queue,
// from the incoming trigger on "event_loop"); the heartbeat is added and
// removed by the threads that raise and release voice sessions. An endpoint
// is created by EndPointManager and always destroyed on "event_loop".

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/net_address.h"
#include "net/udp_socket.h"
#include "transport/heard_spurts.h"
#include "transport/incoming_trigger.h"
#include "transport/io_queue.h"
#include "transport/rtp_protocol.h"

class EventLoop;
struct IoWatcher;
struct LoopTimer;
class UdpEndPoint;

// What the endpoints of one manager share. The two clocks are read and
// written on the loop thread only.
class EndPointShared {
public:
    EndPointShared(std::function<int64_t()> now, std::function<float()> random);

    int64_t lastMediaMs = 0;      // last media sent or received by any endpoint
    int64_t lastHeartbeatMs = 0;  // last heartbeat any endpoint's timer sent
    const std::function<int64_t()> now;
    const std::function<float()> random;

    void setIncomingTrigger(IncomingTrigger trigger);
    std::shared_ptr<const IncomingTrigger> incomingTrigger() const;
    void setIncomingGate(IncomingGate gate);
    // What the installed gate says; yes without one.
    bool mayRaise() const;

private:
    mutable std::mutex lock_;
    std::shared_ptr<const IncomingTrigger> trigger_;
    std::shared_ptr<const IncomingGate> gate_;
};

// A heartbeat handed to an endpoint; the endpoint keeps its own copy.
class EptHeartBeat {
public:
    EptHeartBeat() = default;
    EptHeartBeat(std::string ip, uint16_t port, std::vector<uint8_t> payload, uint32_t value1 = 0,
                 uint32_t value2 = 0);
    virtual ~EptHeartBeat() = default;

    std::string targetIp;
    uint16_t targetPort = 0;
    std::vector<uint8_t> payload;
    uint64_t payloadLength = 0;  // payload.size()
    // Set by the record's owner; carried, never read.
    uint32_t value1 = 0;
    uint32_t value2 = 0;
};

// The installed heartbeat of an endpoint and its send times; onTimer runs
// on the loop thread.
class HBIntervalCounter {
public:
    HBIntervalCounter(const EptHeartBeat& record, UdpEndPoint* endpoint);
    void onTimer();

    const EptHeartBeat record;
    UdpEndPoint* const endpoint;
    int64_t lastSentMs = 0;
    uint64_t sendCount = 0;
};

class UdpEndPoint : public IOQObserver, public sigslot::has_slots<> {
public:
    // Media quiet this long lets heartbeats go.
    static constexpr int64_t kMediaIdleMs = 2000;
    static constexpr int64_t kHeartbeatTickMs = 100;
    static constexpr int64_t kHeartbeatMinGapMs = 1000;
    // The bound of a heard spurt's receive queue, far above any jitter: a
    // whole 60 s talk press at five packets a second, so a spurt waiting
    // behind a local file keeps all of its speech, in at most about 450 kB.
    static constexpr size_t kRecvQueueMax = 300;
    // Bounds of the pending list.
    static constexpr size_t kPendingMax = 64;
    static constexpr int64_t kPendingMaxAgeMs = 2000;
    // A waiting spurt keeps its turn, the place its first packet took, also
    // when every packet it sent before has gone from pending (a gap in its
    // packets, or a wait longer than they are kept): it is the same talk
    // press. It loses its turn when it has sent nothing for this long, a gap
    // that would have ended it had it been heard (a heard spurt's write
    // time-out ends it 3 to 4 s after its last packet); what it sends after
    // that comes as a new talker's.
    static constexpr int64_t kWaitingTurnMs = 4000;

    // A bound socket and a wake pair on loop, or none (logged).
    static std::unique_ptr<UdpEndPoint> create(EventLoop* loop, EndPointShared* shared);
    ~UdpEndPoint() override;

    // The send queue of the current outgoing spurt: opens it and watches it.
    // False (logged) while another is registered: nothing of this queue
    // would be sent.
    bool registerSendQueue(IOQueue* queue);
    // Empties the slot when it holds this queue and takes over what the
    // queue still holds, which the loop sends at its next wake (or the
    // endpoint's destruction, should that come first); another queue is
    // logged and left registered. The endpoint stops watching the queue
    // either way.
    void unregisterSendQueue(IOQueue* queue);
    // The receive queue of the heard spurt, with its matcher installed
    // already: opens it, bounds it (kRecvQueueMax, the oldest dropped) and
    // moves in the pending packets it accepts. False (logged) while another
    // is registered. Observers of the queue are told with the endpoint's
    // queue lock held: they may only signal.
    //
    // The queue takes each sequence number of its spurt once, in its place
    // (an overtaken packet goes in front of what came after it): a repeat,
    // or a packet older than the last 64 it took, is dropped. Once it has
    // taken its spurt's end packet, the spurt's later packets are dropped
    // for EndedSpurts::kMemoryMs.
    bool registerRecvQueue(IOQueue* queue);
    // Frees the receive slot; the loop then hands over the spurts still
    // waiting in pending (raiseWaiting), also one whose end packet came
    // already. A new talker's packet that comes before they were raised
    // raises them first and waits behind them. While the incoming gate says
    // no, nobody is raised and every talker waits, in order.
    //
    // A talker let go while he talks on waits anew, behind the talkers who
    // waited while he was heard, and is heard again from what he sends
    // after what his queue took: for LetGoSpurts::kMemoryMs a late copy of a
    // packet it took is dropped, and raises him nowhere.
    void unregisterRecvQueue(IOQueue* queue);
    // The session that owns the endpoint is gone: the heard spurt's queue is
    // closed (its spurt plays what it holds and ends), what waited is
    // dropped, and nothing received from now on is offered, kept or handed
    // over; nor is a talker who waited, also when the loop is handing over
    // the talkers who waited at that moment (only a hand-over already in the
    // trigger goes on).
    void endReceiving();

    // One heartbeat per endpoint: the payload leaves at once, then the
    // 100 ms timer sends it after 2 s without media. A record for the same
    // target as the installed one is refused; another target replaces it.
    void addHeartBeat(const EptHeartBeat& record);
    void removeHeartBeat(const std::string& ip, uint16_t port);
    // Queues a datagram outside any packet queue and wakes the loop.
    void sendRaw(const std::string& ip, uint16_t port, const void* bytes, uint64_t length);

    // The send queue's notification: wakes the loop (once for any number of
    // notifications before it runs; never blocks).
    void onQueueEvent() override;

    uint16_t localPort() const { return localPort_; }
    size_t pendingCount();
    // A heard spurt's receive queue holds the slot.
    bool hasRecvQueue();

    // Loop thread (or while the loop does not run).
    // Counts the media peer's datagrams (and whatever the receive queue
    // took) as media, which holds the heartbeat back.
    void onDatagram(UdpSocket* socket, const char* data, uint64_t length, const NetAddress& from);
    // True when the receive queue took the packet; fromPeer: it came from
    // the media peer.
    bool onData(const uint8_t* data, uint64_t length, const NetAddress& from, bool fromPeer);
    // Sends the raw datagrams, then what an unregistered send queue left,
    // then the send queue.
    void flush();
    // After the receive slot was freed, once the incoming gate says yes: the
    // waiting spurts (each by its oldest packet still kept with the session
    // extension and no marker) are handed to the incoming trigger in the
    // order they first came, until one is raised (its new receive queue
    // takes its waiting packets) or none is left. A spurt's turn is when its
    // first packet came, not its oldest one still kept (see kWaitingTurnMs).
    void raiseWaiting();
    void send_from_ioq(IOQueue* queue);
    void onHeartbeatTimer();

private:
    friend class HBIntervalCounter;
    struct RawDatagram {
        std::vector<uint8_t> bytes;
        NetAddress to;
    };
    struct PendingItem {
        std::shared_ptr<Transmittable> item;
        int64_t arrivedMs;
    };
    // A spurt that has packets waiting, or had them lately.
    struct WaitingSpurt {
        SpurtKey spurt;
        int64_t lastMs;  // when its latest packet came to wait
    };

    UdpEndPoint(EventLoop* loop, EndPointShared* shared);
    static void onWake(EventLoop* loop, IoWatcher* watcher, int fd, int bits, void* self);
    static void onTimerCb(EventLoop* loop, LoopTimer* timer, void* self);
    void wake();
    void queueRaw(const std::string& ip, uint16_t port, const void* bytes, uint64_t length);
    // Encodes (once), stamps and sends one packet; callers hold queueLock_.
    void sendItem(const Transmittable& item, const NetAddress& to);
    // Sends what an unregistered send queue left; callers hold queueLock_.
    void sendUnsentLocked();
    // kRefused: no receive queue; kWaiting: the registered one (another
    // spurt's, or its write side closed) refused it.
    enum class Offer { kTaken, kStale, kEnded, kRefused, kWaiting };
    // A received packet's spurt: its sender and SSRC.
    static SpurtKey spurtOf(const Transmittable& item);
    // Whether from is the heartbeat's target, the media peer; callers hold
    // heartbeatLock_.
    bool isMediaPeerLocked(const NetAddress& from) const;
    // Offers a received packet to the registered receive queue.
    Offer offerToRecvQueue(const std::shared_ptr<Transmittable>& item);
    // Callers hold queueLock_. beganHeard: the queue took the first packet
    // of its spurt now.
    Offer offerLocked(const std::shared_ptr<Transmittable>& item, int64_t now,
                      bool* beganHeard = nullptr);
    // Logs a packet the offer dropped; true when it was dealt with.
    static bool settled(Offer offer, const RTPObject& packet);
    // Calls the incoming trigger for a packet of the media peer.
    void handOver(const RTPObject& packet, const NetAddress& from);
    // behindHeard: the heard spurt's queue refused it; logged once for each
    // spurt that waits.
    void keepPending(const std::shared_ptr<Transmittable>& item, bool behindHeard);
    // Drops what is too old, packets and turns; callers hold pendingLock_.
    void prunePendingLocked(int64_t now);
    // A spurt that is heard now waits no more; callers hold pendingLock_.
    void forgetWaitingLocked(const SpurtKey& spurt);

    EventLoop* const loop_;
    std::unique_ptr<UdpSocket> socket_;
    EndPointShared* const shared_;
    uint16_t localPort_ = 0;

    IOQueue* sendQueue_ = nullptr;  // under queueLock_
    IOQueue* recvQueue_ = nullptr;  // under queueLock_
    // Under queueLock_: how many receive queues were registered so far.
    uint64_t recvRegistrations_ = 0;
    // Under queueLock_: what an unregistered send queue still held.
    std::vector<std::shared_ptr<Transmittable>> unsent_;

    int wakePair_[2] = {-1, -1};
    IoWatcher* wakeWatcher_ = nullptr;
    std::atomic<bool> wakePending_{false};

    std::mutex rawLock_;
    std::deque<RawDatagram> rawQueue_;

    std::mutex queueLock_;
    // Under queueLock_: the spurt the receive queue takes and the sequence
    // numbers it took lately, the spurts that ended a short while ago, and
    // those let go a short while ago with what their queue took.
    std::optional<std::pair<SpurtKey, SequenceWindow>> heard_;
    EndedSpurts ended_;
    LetGoSpurts letGo_;
    // The receive slot was freed (or found free while the gate said no): the
    // loop looks for a waiting spurt once the gate says yes.
    std::atomic<bool> slotFreed_{false};
    std::atomic<bool> receivingEnded_{false};

    // The last end packet that passed (sender, SSRC): its repeats are
    // dropped. Loop thread only.
    std::optional<std::pair<NetAddress, uint32_t>> lastEnd_;

    RTPProtocol protocol_;

    std::mutex pendingLock_;
    std::deque<PendingItem> pending_;
    // Under pendingLock_: the waiting spurts in the order they first came,
    // which is their turn.
    std::vector<WaitingSpurt> waiting_;

    std::mutex heartbeatLock_;
    std::shared_ptr<HBIntervalCounter> heartbeat_;
    LoopTimer* heartbeatTimer_ = nullptr;
};
