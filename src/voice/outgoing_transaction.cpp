/*
 * Builds, numbers and queues a sent spurt's RTP packets. RtpSendState holds the header sizes and
 * the one sequence counter shared by the start and end packets and by the consumer's voice
 * packets. On the scheduler's worker, srsPrepare registers the send queue, makes it writable,
 * sends the start burst and sets SRS_WAITING. srsStartRecord then hands the consumer to capture,
 * and while recording the capture thread's consume encodes PCM and queues voice packets.
 * srsStopRecord and srsDispose follow: the PCM left over, the end burst, then the unqueued end
 * marker. When the queue closes, onQueueEvent wakes the scheduler.
 */
#include "voice/outgoing_transaction.h"

#include <chrono>
#include <thread>

#include "base/logger.h"
#include "base/utils.h"
#include "media/base/audio_frame.h"
#include "transport/rtp_protocol.h"
#include "transport/udp_endpoint.h"
#include "voice/stream_play_scheduler.h"

namespace {

void sleepMs(int ms) {
    // Blocks the scheduler's worker: each burst of three costs about 15 ms at the start and 30 ms
    // at the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

RtpSendState::RtpSendState(const RTPSendParams& params)
    : ssrc(params.ssrc), extensionProfile(params.extensionProfile) {
    if (params.extension != nullptr && params.extensionLength > 0) {
        // Rounded up to whole 32-bit words: a 5-byte extension gives (5+3)/4 = 2 words, stored as
        // 8 bytes with 3 zero bytes of padding.
        extensionWords = (params.extensionLength + 3) / 4;
        extension.assign(params.extension, params.extension + params.extensionLength);
        extension.resize(extensionWords * 4, 0);
    }
    const RTPDescription description{static_cast<uint32_t>(extensionWords), 0};
    headerLength = static_cast<int32_t>(RTPProtocol::headerLength(&description));
    // Equal to headerLength; it is kept apart only to size packet buffers.
    headerRoom = static_cast<int32_t>(RTPProtocol::headerLength(&description));
}

void RtpSendState::stamp(RTPObject& packet) {
    packet.ssrc = ssrc;
    // Post-increment: a fresh state numbers its first three start packets 0, 1, 2, and the first
    // voice packet gets 3. The uint16_t wraps from 65535 to 0.
    packet.sequence = nextSequence++;
    // The RTP extension header counts its length in 16-bit words, so the extension goes on only
    // when the low 16 bits are non-zero.
    if (extensionWords != 0 && !extension.empty() && (extensionWords & 0xFFFF) != 0) {
        packet.setExtension(extensionProfile, extension.data(), 4 * extensionWords);
    }
    packet.decoded = true;
}

TransactionPCMComsumer::TransactionPCMComsumer(SilkEncoder* encoder, IOQueue* queue,
                                               RtpSendState* state)
    : encoder_(encoder), queue_(queue), state_(state) {}

AudPacketPtr TransactionPCMComsumer::newPacket() const {
    auto packet = std::make_shared<AudPacket>();
    // The buffer is zero-filled with maxPayload plus header room, e.g. 1400 + 28 = 1428 bytes.
    packet->data.assign(static_cast<size_t>(state_->maxPayload + state_->headerRoom), 0);
    packet->headerOffset = static_cast<uint32_t>(state_->headerLength);
    // headerOffset and position both start at the header's end; send takes their difference as the
    // payload length.
    packet->position = static_cast<uint64_t>(state_->headerLength);
    packet->framed = false;
    // Wall time in ms; send truncates it to the 32-bit RTP timestamp.
    packet->timestamp = static_cast<uint64_t>(nowMs());
    return packet;
}

void TransactionPCMComsumer::send(const AudPacket& packet) {
    auto rtp = std::make_shared<RTPObject>(packet.data.data(), packet.size());
    rtp->payloadType = OutgoingTransaction::kVoicePayloadType;
    rtp->marker = false;
    rtp->timestamp = static_cast<uint32_t>(packet.timestamp);
    rtp->payload = rtp->buffer.get() + state_->headerLength;
    // For example, with a 28-byte header and position at 68, the payload is 40 bytes.
    rtp->payloadLength = packet.position - packet.headerOffset;
    // Numbered when sent, so voice packets take numbers in the order they are queued, between the
    // start and end packets.
    state_->stamp(*rtp);
    // A refused write loses the packet; later packets are still built and sent.
    if (!queue_->ioq_write(std::make_shared<Transmittable>(queue_->peer(), rtp), false)) {
        LOG(3) << "transaction consume pcm, write to ioq failed";
    }
}

bool TransactionPCMComsumer::consume(std::shared_ptr<AudioFrame> frame) {
    if (encoder_ == nullptr) {
        LOG(3) << "pcm consume failed, audioEncoder is null";
        return false;
    }
    if (!encoder_->enqueuePCM(frame->data.get(), frame->size)) {
        LOG(3) << "pcm consume failed, audioEncoder enqueuePCM failed";
        return false;
    }
    // Samples are 16-bit, so 1600 samples per packet means 3200 bytes. Each 10 ms frame adds 160
    // bytes, so one packet goes out every 20th call.
    const uint64_t packetBytes = static_cast<uint64_t>(encoder_->samplesPerPacket) * 2;
    // Drains every whole packet that is pending. The remainder waits for the next frame or for
    // sendRest, and an encode failure leaves the PCM pending.
    while (encoder_->pendingBytes() >= packetBytes) {
        AudPacketPtr packet = newPacket();
        if (!encoder_->encode(packet)) {
            break;
        }
        send(*packet);
    }
    return true;
}

void TransactionPCMComsumer::sendRest() {
    if (encoder_ == nullptr || encoder_->pendingBytes() == 0) {
        return;
    }
    AudPacketPtr packet = newPacket();
    if (encoder_->encodeRest(packet)) {
        send(*packet);
    }
}

OutgoingTransaction::OutgoingTransaction(const NetAddress& peer,
                                         std::shared_ptr<UdpEndPoint> endpoint,
                                         const RTPSendParams& params,
                                         const SourceContext& context, const SilkSetupCalls& sdk)
    : queue_(std::make_unique<IOQueue>(peer, context.trigger)),
      send_(params),
      encoder_(std::make_unique<SilkEncoder>(SilkEncoderSettings(), sdk)),
      endpoint_(std::move(endpoint)),
      context_(context) {
    // The consumer keeps raw pointers to encoder_, queue_ and send_; the destructor resets it
    // before any of them.
    consumer_ = std::make_unique<TransactionPCMComsumer>(encoder_.get(), queue_.get(), &send_);
    queue_->addObserver(this);
}

OutgoingTransaction::~OutgoingTransaction() {
    LOG(0) << "OutgoingTransaction::~OutgoingTransaction() ";
    consumer_.reset();
    encoder_.reset();
    if (queue_) {
        if (endpoint_ && registered_) {
            endpoint_->unregisterSendQueue(queue_.get());
        }
        queue_.reset();
    }
    endpoint_.reset();
}

void OutgoingTransaction::refuse(const char* reason) {
    LOG(3) << "OutgoingTransaction refused, " << reason;
    // Closes the queue and sets SRS_STOPED, so the scheduler sees the spurt as closed and never
    // records it.
    queue_->asyncClose();
    updateSrsState(SRS_STOPED);
}

void OutgoingTransaction::srsPrepare() {
    if (!encoder_->ready()) {
        refuse("silk encoder not initialised");
        return;
    }
    if (!endpoint_ || !endpoint_->registerSendQueue(queue_.get())) {
        refuse("send queue not registered");
        return;
    }
    registered_ = true;
    // Made writable only once the endpoint has taken the queue, before the first start packet is
    // written.
    queue_->setWritable(true);
    for (int i = 0; i < kBurstPackets; ++i) {
        sendControlPacket(false, true);
        sleepMs(kStartGapMs);
    }
    updateSrsState(SRS_WAITING);
}

void OutgoingTransaction::srsStartRecord() {
    if (context_.capture == nullptr) {
        LOG(3) << "startRecord failed";
        return;
    }
    // Set before startRecord, so the first captured frames already reach this spurt. A failed
    // start leaves the state unchanged.
    context_.capture->setComsumer(consumer_.get());
    if (context_.capture->startRecord()) {
        updateSrsState(SRS_RECORING);
    } else {
        LOG(3) << "startRecord failed";
    }
}

void OutgoingTransaction::srsStopRecord() {
    LOG(0) << "srsStopRecord";
    // SRS_STOPING is set before capture is asked to stop.
    updateSrsState(SRS_STOPING);
    if (context_.capture != nullptr) {
        context_.capture->stopRecord();
    }
}

bool OutgoingTransaction::srsIsClosed() {
    return queue_->state() == EIOQ_CLOSED;
}

bool OutgoingTransaction::srsIsStopping() {
    return state_.load() == SRS_STOPING;
}

void OutgoingTransaction::srsDispose() {
    LOG(1) << "OutgoingTransaction::srsDispose(), send end packet";
    // Capture has stopped: the consumer's PCM is this thread's now.
    consumer_->sendRest();
    for (int i = 0; i < kBurstPackets; ++i) {
        sendControlPacket(true, true);
        sleepMs(kEndGapMs);
    }
    // Closes the write side without being queued; the endpoint's read that
    // then finds the queue empty closes it, once everything is sent.
    sendControlPacket(true, false);
    updateSrsState(SRS_STOPED);
    if (!registered_) {
        // An unregistered queue is never read by the endpoint and so would never close; it is
        // closed here so srsIsClosed can become true.
        queue_->asyncClose();
    }
}

int32_t OutgoingTransaction::srsState() {
    return state_.load();
}

void OutgoingTransaction::onQueueEvent() {
    // Only the queue's closing matters to the scheduler; other events are ignored.
    if (queue_->state() != EIOQ_CLOSED) {
        return;
    }
    if (context_.scheduler != nullptr) {
        context_.scheduler->notify();
    }
}

bool OutgoingTransaction::sendControlPacket(bool end, bool skipEof) {
    // End packets get 100 bytes of extra room for their payload. With a 28-byte header this gives
    // 1428 bytes for a start packet and 1528 for an end packet.
    const uint64_t size = static_cast<uint64_t>(send_.maxPayload + send_.headerRoom) +
                          (end ? kEndPayloadBytes : 0);
    auto packet = std::make_shared<RTPObject>(nullptr, size);
    // Start packets have payload type 0 and no payload; end packets have type 96, the marker set
    // and a 100-byte payload.
    packet->payloadType = end ? kVoicePayloadType : kStartPayloadType;
    packet->marker = end;
    packet->payload = packet->buffer.get() + send_.headerLength;
    packet->payloadLength = end ? kEndPayloadBytes : 0;
    packet->timestamp = static_cast<uint32_t>(nowMs());
    send_.stamp(*packet);
    if (!queue_->ioq_write(std::make_shared<Transmittable>(queue_->peer(), packet), skipEof)) {
        LOG(3) << "transaction consume pcm, write to ioq failed";
    }
    return true;
}

void OutgoingTransaction::updateSrsState(int32_t state) {
    // The exchange makes repeated writes of the same state log nothing.
    const int32_t old = state_.exchange(state);
    if (old == state) {
        return;
    }
    LOG(1) << "OutgoingTransaction srs update from " << srsStateName(old) << " to "
           << srsStateName(state);
}
