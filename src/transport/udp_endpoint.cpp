#include "transport/udp_endpoint.h"

#include <algorithm>

#include "base/logger.h"
#include "net/event_loop.h"
#include "net/socket_util.h"

namespace {

constexpr uint64_t kHeartbeatLength = 16;
constexpr uint64_t kHeartbeatReplyLength = 20;
constexpr uint8_t kHeartbeatReplyFirstByte = 0x1F;
constexpr uint64_t kEndPacketLength = 128;
constexpr uint8_t kVoicePayloadType = 96;
constexpr uint64_t kSessionExtensionLength = 12;
constexpr int32_t kWakeSend = 0;

// A heard spurt's packets play in the order of their sequence numbers.
bool playsBefore(const Transmittable& a, const Transmittable& b) {
    const auto* x = dynamic_cast<const RTPObject*>(a.packet.get());
    const auto* y = dynamic_cast<const RTPObject*>(b.packet.get());
    return x != nullptr && y != nullptr && x->ssrc == y->ssrc &&
           sequenceAfter(y->sequence, x->sequence);
}

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// A packet that may raise a heard spurt: the whole session extension, and
// no end packet (a late one would raise a spurt that never ends).
bool raises(const RTPObject& packet) {
    return !packet.marker && packet.hasExtension &&
           packet.extensionLength >= kSessionExtensionLength;
}

// An end packet as a spurt sends it: 128 bytes, version 2, marker, type 96.
bool isEndDatagram(const uint8_t* data, uint64_t length) {
    return length == kEndPacketLength && (data[0] >> 6) == 2 && (data[1] & 0x80) &&
           (data[1] & 0x7F) == kVoicePayloadType;
}

}  // namespace

EndPointShared::EndPointShared(std::function<int64_t()> now, std::function<float()> random)
    : now(std::move(now)), random(std::move(random)) {}

void EndPointShared::setIncomingTrigger(IncomingTrigger trigger) {
    auto next = trigger ? std::make_shared<const IncomingTrigger>(std::move(trigger)) : nullptr;
    std::lock_guard<std::mutex> g(lock_);
    trigger_ = std::move(next);
}

std::shared_ptr<const IncomingTrigger> EndPointShared::incomingTrigger() const {
    std::lock_guard<std::mutex> g(lock_);
    return trigger_;
}

void EndPointShared::setIncomingGate(IncomingGate gate) {
    auto next = gate ? std::make_shared<const IncomingGate>(std::move(gate)) : nullptr;
    std::lock_guard<std::mutex> g(lock_);
    gate_ = std::move(next);
}

bool EndPointShared::mayRaise() const {
    std::shared_ptr<const IncomingGate> gate;
    {
        std::lock_guard<std::mutex> g(lock_);
        gate = gate_;
    }
    return !gate || (*gate)();
}

EptHeartBeat::EptHeartBeat(std::string ip, uint16_t port, std::vector<uint8_t> bytes,
                           uint32_t value1, uint32_t value2)
    : targetIp(std::move(ip)),
      targetPort(port),
      payload(std::move(bytes)),
      payloadLength(payload.size()),
      value1(value1),
      value2(value2) {}

HBIntervalCounter::HBIntervalCounter(const EptHeartBeat& record, UdpEndPoint* endpoint)
    : record(record), endpoint(endpoint) {}

void HBIntervalCounter::onTimer() {
    EndPointShared* shared = endpoint->shared_;
    const int64_t now = shared->now();
    if (now - shared->lastMediaMs < UdpEndPoint::kMediaIdleMs) {
        return;  // media went in or out within the last 2 seconds
    }
    // A threshold of 500 to 1500 ms since the last heartbeat of any
    // endpoint, drawn anew every time; drawn only when it can decide, since
    // an idle loop would otherwise spend most of its time drawing.
    const int64_t sinceAny = now - shared->lastHeartbeatMs;
    if (sinceAny < 500 || now - lastSentMs <= UdpEndPoint::kHeartbeatMinGapMs) {
        return;
    }
    if (sinceAny < 1500) {
        const float u = shared->random();
        if ((u + 0.5f) * 1000.0f > static_cast<float>(sinceAny)) {
            return;
        }
    }
    // On the loop thread already: sent at once, without waking the loop.
    endpoint->queueRaw(record.targetIp, record.targetPort, record.payload.data(),
                       record.payload.size());
    endpoint->flush();
    if (++sendCount == 10) {
        LOG(1) << "send group hb to " << record.targetIp << ":" << record.targetPort;
        sendCount = 0;
    }
    lastSentMs = now;
    shared->lastHeartbeatMs = now;
}

UdpEndPoint::UdpEndPoint(EventLoop* loop, EndPointShared* shared) : loop_(loop), shared_(shared) {}

std::unique_ptr<UdpEndPoint> UdpEndPoint::create(EventLoop* loop, EndPointShared* shared) {
    // Everything that can fail comes first: there is a whole endpoint or
    // none.
    const int fd = sock_udp(1);
    if (fd < 0) {
        LOG(3) << "Create udp socket failed";
        return nullptr;
    }
    if (sock_bind(fd, "0.0.0.0", 0) != 0) {
        LOG(3) << "Create udp socket bind failed";
        sock_close(fd);
        return nullptr;
    }
    sock_set_nonblock(fd, 1);
    sock_option_stub(fd);
    const uint16_t port = sock_local_port(fd);
    LOG(1) << "Create udp socket bind port: " << port;
    int pair[2];
    if (sock_pair(pair) != 0) {
        LOG(3) << "Create udp endpoint wake pair failed";
        sock_close(fd);
        return nullptr;
    }
    // A wake never blocks its writer, who may hold a queue's lock.
    sock_set_nonblock(pair[1], 1);

    std::unique_ptr<UdpEndPoint> ep(new UdpEndPoint(loop, shared));
    ep->localPort_ = port;
    ep->wakePair_[0] = pair[0];
    ep->wakePair_[1] = pair[1];
    ep->socket_ = std::make_unique<UdpSocket>(loop, fd);
    ep->socket_->signalRead.connect(ep.get(), &UdpEndPoint::onDatagram);
    ep->wakeWatcher_ = loop->newWatcher(&UdpEndPoint::onWake, ep.get());
    loop->watch(ep->wakeWatcher_, ep->wakePair_[0], kIoRead);
    return ep;
}

UdpEndPoint::~UdpEndPoint() {
    LOG(1) << "UdpEndPoint destroy, port:" << localPort_;
    if (wakeWatcher_) {
        loop_->freeWatcher(wakeWatcher_);
    }
    for (int& fd : wakePair_) {
        if (fd >= 0) {
            sock_close(fd);
            fd = -1;
        }
    }
    {
        std::lock_guard<std::mutex> g(heartbeatLock_);
        if (heartbeatTimer_) {
            loop_->deleteTimer(heartbeatTimer_);
            heartbeatTimer_ = nullptr;
        }
        heartbeat_.reset();
    }
    {
        std::lock_guard<std::mutex> g(pendingLock_);
        pending_.clear();
    }
    {
        std::lock_guard<std::mutex> g(rawLock_);
        rawQueue_.clear();
    }
    {
        // What an unregistered send queue left goes out before the socket
        // closes: a spurt deleted with the endpoint's last reference leaves
        // its end packets here, and the loop may come to destroy the
        // endpoint before it comes to the endpoint's own wake.
        std::lock_guard<std::mutex> g(queueLock_);
        sendUnsentLocked();
    }
    socket_.reset();
    disconnect_all();
}

void UdpEndPoint::wake() {
    // One wake message stands for every notification until the loop takes
    // it, so the pair never fills up and no writer ever waits on it.
    if (wakePending_.exchange(true)) {
        return;
    }
    const int32_t msg = kWakeSend;
    if (sock_send(wakePair_[1], &msg, sizeof msg) != static_cast<int>(sizeof msg)) {
        wakePending_.store(false);
        LOG(3) << "UdpEndPoint wake failed";
    }
}

void UdpEndPoint::onQueueEvent() {
    wake();
}

void UdpEndPoint::onWake(EventLoop*, IoWatcher*, int fd, int, void* self) {
    auto* ep = static_cast<UdpEndPoint*>(self);
    // Drained in one read: a full buffer is the only sign of more.
    char sink[64];
    while (sock_recv(fd, sink, sizeof sink) == static_cast<int>(sizeof sink)) {
    }
    // Cleared after the drain and before the flush: a notification after
    // this point writes a new wake, one before it is covered by this flush.
    // Cleared before the drain, the drain could swallow a wake written after
    // the clear, leaving the flag set with nothing to read, and every later
    // notification would be dropped.
    ep->wakePending_.store(false);
    ep->flush();
    ep->raiseWaiting();
}

void UdpEndPoint::queueRaw(const std::string& ip, uint16_t port, const void* bytes,
                           uint64_t length) {
    std::lock_guard<std::mutex> g(rawLock_);
    const auto* b = static_cast<const uint8_t*>(bytes);
    rawQueue_.push_back(RawDatagram{std::vector<uint8_t>(b, b + length), NetAddress(ip, port)});
}

void UdpEndPoint::sendRaw(const std::string& ip, uint16_t port, const void* bytes,
                          uint64_t length) {
    queueRaw(ip, port, bytes, length);
    wake();
}

void UdpEndPoint::flush() {
    {
        std::lock_guard<std::mutex> g(rawLock_);
        while (!rawQueue_.empty()) {
            const RawDatagram& raw = rawQueue_.front();
            socket_->sendTo(raw.bytes.data(), raw.bytes.size(), raw.to);
            if (raw.bytes.size() != kHeartbeatLength) {
                LOG(0) << "send to " << raw.to.toString() << ", len=" << raw.bytes.size();
            }
            rawQueue_.pop_front();
        }
    }
    std::lock_guard<std::mutex> g(queueLock_);
    if (!unsent_.empty() || sendQueue_) {
        // What an unregistered queue left goes first: its spurt came before.
        sendUnsentLocked();
        if (sendQueue_) {
            send_from_ioq(sendQueue_);
        }
        shared_->lastMediaMs = shared_->now();
    }
}

void UdpEndPoint::sendUnsentLocked() {
    for (const auto& item : unsent_) {
        sendItem(*item, item->peer);
    }
    unsent_.clear();
}

void UdpEndPoint::send_from_ioq(IOQueue* queue) {
    if (!queue) {
        LOG(3) << "send_from_ioq failed, ioq is null";
        return;
    }
    while (auto item = queue->ioq_read()) {
        sendItem(*item, queue->peer());
    }
}

void UdpEndPoint::sendItem(const Transmittable& item, const NetAddress& to) {
    const auto& packet = item.packet;
    if (!packet) {
        return;
    }
    if ((!packet->encoded && !protocol_.encode(packet)) || packet->packetLength == 0 ||
        packet->packetLength > packet->bufferSize) {
        // Dropped; the items behind it still go now, since no further wake
        // may come after the last one.
        LOG(3) << "UdpEndPoint: data encode failed";
        return;
    }
    packet->stampSendTime();
    socket_->sendTo(packet->buffer.get(), packet->packetLength, to);
    LOG(0) << "send to " << to.toString() << ", len=" << packet->packetLength;
}

void UdpEndPoint::onDatagram(UdpSocket*, const char* chars, uint64_t length,
                             const NetAddress& from) {
    const auto* data = reinterpret_cast<const uint8_t*>(chars);
    if (length == 0) {
        LOG(3) << "UdpEpt recv data error:" << 0;
        return;
    }
    if (length != kHeartbeatReplyLength) {
        LOG(0) << "udp recv, remoteaddr " << from.toString() << ", len=" << length;
    }
    // A spurt ends with three end packets; the repeats would only knock on
    // a closed queue. Voice packets of the same length are never dropped.
    if (isEndDatagram(data, length)) {
        const auto key = std::make_pair(from, be32(data + 8));
        if (lastEnd_ == key) {
            return;
        }
        lastEnd_ = key;
    } else {
        lastEnd_.reset();
    }
    bool fromPeer = false;
    {
        std::lock_guard<std::mutex> g(heartbeatLock_);
        if (heartbeat_ && length == kHeartbeatReplyLength && data[0] == kHeartbeatReplyFirstByte &&
            from.port() == heartbeat_->record.targetPort) {
            return;  // a reply to our heartbeat
        }
        fromPeer = isMediaPeerLocked(from);
    }
    const bool taken = onData(data, length, from, fromPeer);
    // Only the media peer's datagrams hold the heartbeat back: anybody else
    // could silence it with a byte every two seconds.
    if (fromPeer || taken) {
        shared_->lastMediaMs = shared_->now();
    }
}

SpurtKey UdpEndPoint::spurtOf(const Transmittable& item) {
    return SpurtKey{item.peer, static_cast<const RTPObject&>(*item.packet).ssrc};
}

bool UdpEndPoint::isMediaPeerLocked(const NetAddress& from) const {
    return heartbeat_ && from.port() == heartbeat_->record.targetPort &&
           from.ip() == heartbeat_->record.targetIp;
}

UdpEndPoint::Offer UdpEndPoint::offerLocked(const std::shared_ptr<Transmittable>& item, int64_t now,
                                            bool* beganHeard) {
    const auto& packet = static_cast<const RTPObject&>(*item->packet);
    const SpurtKey spurt = spurtOf(*item);
    if (ended_.contains(spurt, now)) {
        return Offer::kEnded;
    }
    // What a queue took of the spurt: the heard one's, or the one that let
    // it go while it talks on.
    const bool heardBefore = heard_ && heard_->first == spurt;
    const SequenceWindow* taken = heardBefore ? &heard_->second : letGo_.find(spurt, now);
    if (taken && !taken->fresh(packet.sequence)) {
        return Offer::kStale;
    }
    if (!recvQueue_) {
        return Offer::kRefused;
    }
    if (!recvQueue_->ioq_write(item, false)) {
        return Offer::kWaiting;
    }
    // Only what the queue took moves the window on; another spurt's
    // packets it refuses leave it as it is.
    if (!heardBefore) {
        heard_.emplace(spurt, taken ? *taken : SequenceWindow{});
        if (beganHeard) {
            *beganHeard = true;
        }
    }
    heard_->second.take(packet.sequence);
    if (packet.marker) {
        ended_.add(spurt, now);
    }
    return Offer::kTaken;
}

UdpEndPoint::Offer UdpEndPoint::offerToRecvQueue(const std::shared_ptr<Transmittable>& item) {
    const int64_t now = shared_->now();
    // Under queueLock_, the lock unregisterRecvQueue takes: an unregistered
    // queue is never written again.
    std::lock_guard<std::mutex> g(queueLock_);
    bool beganHeard = false;
    const Offer offer = offerLocked(item, now, &beganHeard);
    if (beganHeard) {
        std::lock_guard<std::mutex> p(pendingLock_);
        forgetWaitingLocked(spurtOf(*item));
    }
    return offer;
}

bool UdpEndPoint::settled(Offer offer, const RTPObject& packet) {
    switch (offer) {
        case Offer::kTaken:
            return true;
        case Offer::kStale:
            LOG(0) << "UdpEndPoint drop packet taken before or too late, ssrc=" << packet.ssrc
                   << ", seq=" << packet.sequence;
            return true;
        case Offer::kEnded:
            LOG(0) << "UdpEndPoint drop packet of an ended spurt, ssrc=" << packet.ssrc
                   << ", seq=" << packet.sequence;
            return true;
        case Offer::kRefused:
        case Offer::kWaiting:
            break;
    }
    return false;
}

void UdpEndPoint::handOver(const RTPObject& packet, const NetAddress& from) {
    // Asked here, next to the trigger: the session may let go while the
    // loop is handling a packet, or between two waiting talkers.
    if (receivingEnded_.load()) {
        LOG(1) << "UdpEndPoint hand-over dropped, the endpoint's session is gone, ssrc="
               << packet.ssrc;
        return;
    }
    const uint8_t* ext = packet.extensionData;
    const uint32_t src = be32(ext);
    const uint32_t dst = be32(ext + 4);
    const uint32_t type = ext[8];
    LOG(1) << "UdpEndPoint may raise a incoming transaction: "
           << " type=" << type << " from=" << src << " to=" << dst << " ssrc=" << packet.ssrc;
    if (auto trigger = shared_->incomingTrigger()) {
        (*trigger)(type, src, dst, packet.ssrc, from, this);
    }
}

bool UdpEndPoint::onData(const uint8_t* data, uint64_t length, const NetAddress& from,
                         bool fromPeer) {
    if (receivingEnded_.load()) {
        return false;
    }
    if (!protocol_.parse(data, static_cast<uint32_t>(length))) {
        return false;
    }
    auto packet = std::make_shared<RTPObject>(data, length);
    if (!protocol_.decode(packet, packet->buffer.get(), length)) {
        LOG(3) << "UdpEndPoint: data parse failed";
        return false;
    }
    auto item = std::make_shared<Transmittable>(from, packet);
    Offer offer = offerToRecvQueue(item);
    if (settled(offer, *packet)) {
        return offer == Offer::kTaken;
    }
    // Only the media peer may raise a speaker or wait for one.
    if (!fromPeer) {
        LOG(0) << "UdpEndPoint drop datagram of a stranger, remoteaddr " << from.toString();
        return false;
    }
    if (offer == Offer::kWaiting) {
        // A heard spurt holds the receive slot, so a spurt raised for this
        // packet would be refused its queue: it waits, and is raised from
        // what waited once the slot is free.
        keepPending(item, true);
        return false;
    }
    if (offer == Offer::kRefused && slotFreed_.load()) {
        // The slot was freed and the talkers who waited for it have not
        // been raised yet: they come first, this one waits behind them.
        raiseWaiting();
        offer = offerToRecvQueue(item);
        if (settled(offer, *packet)) {
            return offer == Offer::kTaken;
        }
        if (offer == Offer::kWaiting || slotFreed_.load()) {
            // Raised, or still waiting for the gate.
            keepPending(item, true);
            return false;
        }
    }
    if (offer == Offer::kRefused && raises(*packet) && !shared_->mayRaise()) {
        // Nobody may be raised now: this talker waits, and is raised in his
        // turn once the gate says yes.
        {
            std::lock_guard<std::mutex> g(queueLock_);
            if (!recvQueue_) {
                slotFreed_.store(true);
            }
        }
        keepPending(item, true);
        return false;
    }
    if (raises(*packet)) {
        handOver(*packet, from);
        // The packet that raised a spurt is that spurt's first.
        offer = offerToRecvQueue(item);
        if (settled(offer, *packet)) {
            return offer == Offer::kTaken;
        }
    }
    // An end packet waits too: a spurt raised later from what waits ends
    // with it at once.
    keepPending(item, false);
    return false;
}

void UdpEndPoint::prunePendingLocked(int64_t now) {
    while (!pending_.empty() && now - pending_.front().arrivedMs > kPendingMaxAgeMs) {
        pending_.pop_front();
    }
    waiting_.erase(
        std::remove_if(waiting_.begin(), waiting_.end(),
                       [&](const WaitingSpurt& w) { return now - w.lastMs > kWaitingTurnMs; }),
        waiting_.end());
}

void UdpEndPoint::forgetWaitingLocked(const SpurtKey& spurt) {
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [&](const WaitingSpurt& w) { return w.spurt == spurt; }),
                   waiting_.end());
}

void UdpEndPoint::keepPending(const std::shared_ptr<Transmittable>& item, bool behindHeard) {
    const int64_t now = shared_->now();
    std::lock_guard<std::mutex> g(pendingLock_);
    // Under the lock endReceiving empties pending with: what comes after
    // that is not kept.
    if (receivingEnded_.load()) {
        return;
    }
    prunePendingLocked(now);
    const SpurtKey spurt = spurtOf(*item);
    auto turn = std::find_if(waiting_.begin(), waiting_.end(),
                             [&](const WaitingSpurt& w) { return w.spurt == spurt; });
    if (turn != waiting_.end()) {
        turn->lastMs = now;
    } else {
        if (behindHeard) {
            LOG(1) << "UdpEndPoint spurt waits for the receive queue, ssrc=" << spurt.ssrc
                   << ", from " << spurt.peer.toString();
        }
        waiting_.push_back(WaitingSpurt{spurt, now});
    }
    if (pending_.size() >= kPendingMax) {
        pending_.pop_front();
        LOG(0) << "UdpEndPoint pending full, oldest dropped";
    }
    pending_.push_back(PendingItem{item, now});
    if (waiting_.size() > kPendingMax) {
        // A flood of spurts: a turn with nothing waiting goes (there is one,
        // since pending holds no more packets than this).
        auto idle = std::find_if(waiting_.begin(), waiting_.end(), [&](const WaitingSpurt& w) {
            return std::none_of(pending_.begin(), pending_.end(),
                                [&](const PendingItem& p) { return spurtOf(*p.item) == w.spurt; });
        });
        if (idle != waiting_.end()) {
            waiting_.erase(idle);
        }
    }
}

size_t UdpEndPoint::pendingCount() {
    std::lock_guard<std::mutex> g(pendingLock_);
    return pending_.size();
}

bool UdpEndPoint::hasRecvQueue() {
    std::lock_guard<std::mutex> g(queueLock_);
    return recvQueue_ != nullptr;
}

bool UdpEndPoint::registerRecvQueue(IOQueue* queue) {
    if (!queue) {
        return false;
    }
    if (receivingEnded_.load()) {
        LOG(1) << "udp register receive queue refused, the endpoint's session is gone";
        return false;
    }
    const int64_t now = shared_->now();
    std::lock_guard<std::mutex> g(queueLock_);
    if (recvQueue_) {
        LOG(3) << "udp register receive queue protocol already exist";
        return false;
    }
    recvQueue_ = queue;
    ++recvRegistrations_;
    heard_.reset();
    queue->setMaxItems(kRecvQueueMax);
    queue->setOrder(playsBefore);
    queue->setWritable(true);
    std::lock_guard<std::mutex> p(pendingLock_);
    prunePendingLocked(now);
    // What the queue takes moves in, oldest first; repeated and overtaken
    // packets, and those of ended spurts, go.
    for (auto it = pending_.begin(); it != pending_.end();) {
        bool beganHeard = false;
        const Offer offer = offerLocked(it->item, now, &beganHeard);
        if (beganHeard) {
            forgetWaitingLocked(spurtOf(*it->item));
        }
        if (offer == Offer::kRefused || offer == Offer::kWaiting) {
            ++it;
        } else {
            it = pending_.erase(it);
        }
    }
    return true;
}

void UdpEndPoint::unregisterRecvQueue(IOQueue* queue) {
    const int64_t now = shared_->now();
    {
        std::lock_guard<std::mutex> g(queueLock_);
        if (recvQueue_ != queue) {
            LOG(3) << "udp unregister recvq not the same one";
            return;
        }
        recvQueue_ = nullptr;
        if (heard_) {
            letGo_.add(heard_->first, now, heard_->second);
        }
        heard_.reset();
        // Set with the slot: a packet that finds the slot free finds this
        // too, and lets the talkers who waited go first.
        slotFreed_.store(true);
    }
    // A talker whose packets came while the slot was taken, even all of
    // them, is raised on the loop: the trigger must not run under the
    // caller's locks (the scheduler's, when it deletes a heard spurt).
    wake();
}

void UdpEndPoint::endReceiving() {
    receivingEnded_.store(true);
    {
        std::lock_guard<std::mutex> g(queueLock_);
        if (recvQueue_) {
            recvQueue_->setCloseReason(EIOQ_REASON_EOF);
            recvQueue_->notifyObservers();
        }
    }
    std::lock_guard<std::mutex> g(pendingLock_);
    pending_.clear();
    waiting_.clear();
}

void UdpEndPoint::raiseWaiting() {
    // While the gate says no, the waiting talkers keep their turn.
    if (!slotFreed_.load() || !shared_->mayRaise() || !slotFreed_.exchange(false)) {
        return;
    }
    uint64_t registrations = 0;
    {
        std::lock_guard<std::mutex> g(queueLock_);
        if (recvQueue_) {
            return;
        }
        registrations = recvRegistrations_;
    }
    // The oldest kept packet of each waiting spurt that may raise it, the
    // spurts in the order they first came: the oldest packet kept says
    // nothing of that, since what waited longer than kPendingMaxAgeMs is
    // gone (the first talker's oldest packets go before the second's).
    std::vector<std::shared_ptr<Transmittable>> firsts;
    {
        const int64_t now = shared_->now();
        std::lock_guard<std::mutex> g(pendingLock_);
        prunePendingLocked(now);
        for (const WaitingSpurt& w : waiting_) {
            const auto first =
                std::find_if(pending_.begin(), pending_.end(), [&](const PendingItem& p) {
                    return spurtOf(*p.item) == w.spurt &&
                           raises(static_cast<const RTPObject&>(*p.item->packet));
                });
            if (first != pending_.end()) {
                firsts.push_back(first->item);
            }
        }
    }
    // One that the trigger does not raise (it registers no receive queue)
    // keeps waiting, and the next is tried.
    for (const auto& first : firsts) {
        handOver(static_cast<const RTPObject&>(*first->packet), first->peer);
        std::lock_guard<std::mutex> g(queueLock_);
        if (recvRegistrations_ != registrations) {
            return;
        }
    }
}

bool UdpEndPoint::registerSendQueue(IOQueue* queue) {
    if (!queue) {
        return false;
    }
    std::lock_guard<std::mutex> g(queueLock_);
    if (sendQueue_) {
        LOG(3) << "register send  ioq  already exist";
        return false;
    }
    sendQueue_ = queue;
    // Opened together with the registration: a flush never finds a
    // registered queue that is still closed (its read would end it).
    queue->setWritable(true);
    queue->addObserver(this);
    return true;
}

void UdpEndPoint::unregisterSendQueue(IOQueue* queue) {
    bool unsent = false;
    {
        std::lock_guard<std::mutex> g(queueLock_);
        if (queue) {
            queue->removeObserver(this);
        }
        if (sendQueue_ == queue) {
            sendQueue_ = nullptr;
            // What the loop has not sent yet is the endpoint's now and goes
            // at the next wake: the end packets of a spurt deleted right
            // after them (a replaced one) are never lost, and its deleter
            // never waits for the loop, which may itself be waiting for the
            // deleter's lock in the incoming trigger.
            while (auto item = queue->ioq_read()) {
                unsent_.push_back(std::move(item));
            }
            unsent = !unsent_.empty();
        } else {
            // A queue that was refused must not take the registered one's slot.
            LOG(3) << "udp unregister sendq  not the same one";
        }
    }
    if (unsent) {
        wake();
    }
}

void UdpEndPoint::addHeartBeat(const EptHeartBeat& record) {
    std::lock_guard<std::mutex> g(heartbeatLock_);
    if (heartbeat_ && heartbeat_->record.targetIp == record.targetIp &&
        heartbeat_->record.targetPort == record.targetPort) {
        LOG(3) << "UdpEndPoint add heartbeat failed, same remote ip and port heartbeat exist !!!";
        return;
    }
    heartbeat_ = std::make_shared<HBIntervalCounter>(record, this);
    if (!heartbeatTimer_) {
        heartbeatTimer_ = loop_->newTimer(&UdpEndPoint::onTimerCb, this, true);
        loop_->startTimer(heartbeatTimer_, kHeartbeatTickMs);
    }
    // The first heartbeat leaves at once; its wake also lets the loop take
    // up the timer started above.
    sendRaw(record.targetIp, record.targetPort, record.payload.data(), record.payload.size());
}

void UdpEndPoint::removeHeartBeat(const std::string& ip, uint16_t port) {
    std::lock_guard<std::mutex> g(heartbeatLock_);
    LOG(1) << "removeHeartBeat UdpEndPoint remoteIp =" << ip << ", remotePort =" << port;
    if (heartbeat_ && heartbeat_->record.targetIp == ip && heartbeat_->record.targetPort == port) {
        heartbeat_.reset();
        if (heartbeatTimer_) {
            loop_->deleteTimer(heartbeatTimer_);
            heartbeatTimer_ = nullptr;
        }
    }
}

void UdpEndPoint::onTimerCb(EventLoop*, LoopTimer*, void* self) {
    static_cast<UdpEndPoint*>(self)->onHeartbeatTimer();
}

void UdpEndPoint::onHeartbeatTimer() {
    std::shared_ptr<HBIntervalCounter> hb;
    {
        std::lock_guard<std::mutex> g(heartbeatLock_);
        hb = heartbeat_;
    }
    if (hb) {
        hb->onTimer();
    }
    // Talkers who wait for the gate are raised once it says yes, also when
    // none of them sends anything more.
    raiseWaiting();
}
