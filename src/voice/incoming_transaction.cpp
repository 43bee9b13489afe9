/*
 * Implements one heard spurt: its receive queue, the feeder the render thread drains, and the play
 * state the scheduler reads. The scheduler calls prepare (decoder and device checks, matcher,
 * queue registration, SPS_WAITING), then startTrack (player taken, SPS_PLAYING, write time-out
 * armed, play started). feed runs on the render thread and sets SPS_NO_MORE once the queue has
 * ended and everything played. isReadyForDestroy decides when deletion may follow. The atomic
 * state_ is written from both threads, and queue events and the SPS_NO_MORE change both wake the
 * scheduler.
 */
#include "voice/incoming_transaction.h"

#include "base/logger.h"
#include "transport/rtp_protocol.h"
#include "transport/udp_endpoint.h"
#include "voice/stream_play_scheduler.h"

bool SSRCMatcher::match(const std::shared_ptr<Transmittable>& item) {
    const auto* packet = item ? dynamic_cast<const RTPObject*>(item->packet.get()) : nullptr;
    // A null item, a non-RTP packet or an undecoded one never matches, so only parsed packets of
    // this SSRC enter the queue.
    return packet != nullptr && packet->decoded && packet->ssrc == ssrc;
}

TransactionPCMFeeder::TransactionPCMFeeder(std::unique_ptr<SilkDecoder> decoder, IOQueue* queue,
                                           IncomingTransaction* transaction)
    : decoder_(std::move(decoder)), queue_(queue), transaction_(transaction) {}

bool TransactionPCMFeeder::feed(ByteRingBuffer& ring) {
    // The ring already holds more than 100 ms, so nothing is decoded now; a later render call
    // tries again.
    if (ring.size() > kRingLowBytes) {
        return false;
    }
    const std::shared_ptr<Transmittable> item = nextPacket();
    if (!item) {
        // The spurt is over only when the ring, the queue and the queue's write side are all done.
        // The state check makes the log line and the wake-up happen once.
        if (transaction_->state() != SPS_NO_MORE && ring.size() == 0 && queue_->size() == 0 &&
            !queue_->writable()) {
            transaction_->updatePlayState(SPS_NO_MORE);
            LOG(1) << "feed pcm no more data";
            // Told at once, the scheduler frees the playout and the
            // endpoint's receive slot for a talker who may be waiting.
            transaction_->wakeScheduler();
        }
        return false;
    }
    // nextPacket hands back undecoded items unchanged; they are refused here without decoding.
    const auto* rtp = dynamic_cast<const RTPObject*>(item->packet.get());
    if (rtp == nullptr || !rtp->decoded) {
        LOG(3) << "IncomingTransaction feeder rtpObj is not decoded";
        return false;
    }
    // An empty payload gives nothing to decode. It still counts as taken, so the next call moves
    // on to the following packet.
    if (rtp->payload == nullptr || rtp->payloadLength == 0) {
        return false;
    }
    auto packet = std::make_shared<AudPacket>();
    packet->format = kAudioFormatSilk;
    packet->data.assign(rtp->payload, rtp->payload + rtp->payloadLength);
    packet->timestamp = rtp->timestamp;
    packet->framed = true;
    // A zero return means decode put nothing into ring; it is treated as a failed packet.
    if (decoder_->decode(packet, ring) == 0) {
        LOG(3) << "transaction feeder, decode ret=" << 0 << " sid=" << rtp->sequence
               << " silk size=" << rtp->payloadLength;
        return false;
    }
    return true;
}

std::shared_ptr<Transmittable> TransactionPCMFeeder::nextPacket() {
    for (;;) {
        std::shared_ptr<Transmittable> item = queue_->ioq_read();
        const auto* rtp = item ? dynamic_cast<const RTPObject*>(item->packet.get()) : nullptr;
        if (rtp == nullptr || !rtp->decoded) {
            return item;
        }
        // A packet that sequenceAfter does not place after the last one taken is dropped, and the
        // loop reads the next. Before the first packet, lastPlayed_ is empty and nothing is
        // dropped.
        if (lastPlayed_ && !sequenceAfter(rtp->sequence, *lastPlayed_)) {
            LOG(1) << "IncomingTransaction drop packet after its turn, seq=" << rtp->sequence;
            continue;
        }
        // Recorded before decoding, so a packet whose decode fails still blocks later copies of
        // its number.
        lastPlayed_ = rtp->sequence;
        return item;
    }
}

// The matcher is built here but installed only in prepare. The feeder keeps raw pointers to this
// transaction's queue and to the transaction itself.
IncomingTransaction::IncomingTransaction(const NetAddress& peer,
                                         std::shared_ptr<UdpEndPoint> endpoint, uint32_t ssrc,
                                         int32_t tag, const SourceContext& context,
                                         const SilkSetupCalls& sdk)
    : ssrc_(ssrc),
      endpoint_(std::move(endpoint)),
      matcher_(ssrc),
      queue_(std::make_unique<IOQueue>(peer, context.trigger)),
      context_(context) {
    engrossTag = tag;
    feeder_ = std::make_unique<TransactionPCMFeeder>(std::make_unique<SilkDecoder>(sdk),
                                                     queue_.get(), this);
    // Every queue event now reaches onQueueEvent.
    queue_->addObserver(this);
}

IncomingTransaction::~IncomingTransaction() {
    // The feeder goes first because it points into the queue deleted below.
    feeder_.reset();
    if (endpoint_ && registered_) {
        // Unregistered before reset, so the endpoint never holds a deleted queue; only a queue the
        // endpoint actually took is unregistered.
        endpoint_->unregisterRecvQueue(queue_.get());
    }
    queue_.reset();
    endpoint_.reset();
}

bool IncomingTransaction::prepare() {
    if (!feeder_->decoder()->ready()) {
        LOG(3) << "IncomingTransaction refused, silk decoder not initialised";
        return false;
    }
    if (!endpoint_) {
        return false;
    }
    // A player of a device that asks for no audio would stall and end again
    // and again, each time announced and silenced: the talker waits at the
    // endpoint until the device plays again.
    if (context_.playout != nullptr && context_.playout->deviceStalled()) {
        LOG(0) << "IncomingTransaction waits, the device does not play";
        return false;
    }
    queue_->setMatcher(&matcher_);
    if (!endpoint_->registerRecvQueue(queue_.get())) {
        return false;
    }
    // Set only after a successful registration; the destructor relies on it.
    registered_ = true;
    updatePlayState(SPS_WAITING);
    return true;
}

bool IncomingTransaction::startTrack() {
    const int32_t current = state_.load();
    if (current != SPS_WAITING) {
        LOG(3) << "IncomingTransaction can't start track, internal state=" << spsStateName(current);
        return false;
    }
    if (context_.playout == nullptr || !context_.playout->aquirePlayer(feeder_.get())) {
        LOG(3) << "IncomingTransaction aquirePlayer failed";
        return false;
    }
    // Set before startPlay: if it were set after, a spurt the render thread ended at once with
    // SPS_NO_MORE could be overwritten with SPS_PLAYING.
    updatePlayState(SPS_PLAYING);
    // Armed only once playout starts, so the time spent waiting for the player does not count.
    queue_->setWriteTimeout(kWriteTimeoutMs);
    context_.playout->startPlay();
    return true;
}

void IncomingTransaction::stopTrack() {
    if (context_.playout != nullptr) {
        // Play is stopped before the player is released.
        context_.playout->stopPlay();
        context_.playout->releasePlayer();
    }
    updatePlayState(SPS_PLAYED);
}

void IncomingTransaction::dispose() {
    // Closes the queue without waiting for it.
    queue_->asyncClose();
}

bool IncomingTransaction::isReady() {
    return state_.load() == SPS_WAITING;
}

bool IncomingTransaction::isReadyForDestroy() {
    const int32_t current = state_.load();
    if (current == SPS_PLAYED) {
        return true;
    }
    if (current == SPS_PLAYING) {
        // A device that asks for none of its audio (its sound server is gone
        // or hangs) would never end the spurt, which holds the receive slot:
        // it ends, and the next talker's spurt tries the device again.
        if (context_.playout != nullptr && context_.playout->playerStalled()) {
            LOG(1) << "IncomingTransaction ends, the device does not play";
            return true;
        }
        return false;
    }
    if (current != SPS_NO_MORE) {
        return false;
    }
    // Other close reasons keep the transaction alive, as does a queue that still holds packets or
    // is still writable.
    const uint32_t reason = queue_->closeReason();
    return (reason == EIOQ_REASON_EOF || reason == EIOQ_REASON_TIMEOUT) && queue_->size() == 0 &&
           !queue_->writable();
}

int32_t IncomingTransaction::state() {
    return state_.load();
}

void IncomingTransaction::setState(int32_t state) {
    updatePlayState(state);
}

void IncomingTransaction::onQueueEvent() {
    wakeScheduler();
}

void IncomingTransaction::wakeScheduler() {
    if (context_.scheduler != nullptr) {
        // Only a notify, so the render thread calls it without taking the scheduler's work on
        // itself.
        context_.scheduler->notify();
    }
}

void IncomingTransaction::updatePlayState(int32_t state) {
    // exchange reads the old value and writes the new one in one step, so even with the render
    // thread and the scheduler both writing, only real changes are logged.
    const int32_t old = state_.exchange(state);
    if (old == state) {
        return;
    }
    LOG(1) << "IncomingTransaction: " << static_cast<const void*>(this) << "updatePlayState :"
           << spsStateName(old) << " -> " << spsStateName(state);
}
