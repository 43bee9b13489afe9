#pragma once

// One talk spurt the client sends, from the press of the talk button to its
// release. The play scheduler drives it through StreamRecordSource on its
// worker: prepare (register the send queue, three start packets), start
// recording, stop recording, dispose (three end packets and the local end
// marker), delete once the endpoint has sent everything.
//
// While it records, its consumer gets the captured 10 ms blocks (8000 Hz
// mono 16-bit) on the capture thread and sends one voice packet per 200 ms:
// two 100 ms SILK blocks behind a 28-byte RTP header with the session
// extension, payload type 96.
//
// Sequence numbers start at 0 and count every packet: start, voice, end and
// the local marker alike. The counter is used by one thread at a time: the
// scheduler's worker before capture starts and after it has stopped, the
// capture thread in between.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/base/silk_codec.h"
#include "net/net_address.h"
#include "transport/io_queue.h"
#include "voice/pcm_io.h"
#include "voice/silk_encoder.h"
#include "voice/source_context.h"
#include "voice/stream_source.h"

class UdpEndPoint;
class RTPObject;

// A spurt's RTP parameters: its SSRC and its header extension (the bytes
// are copied; none when the pointer is empty or the length 0).
struct RTPSendParams {
    uint32_t ssrc = 0;
    const uint8_t* extension = nullptr;
    uint64_t extensionLength = 0;
    uint16_t extensionProfile = 0;
};

// The RTP side of a spurt's packets, shared by the transaction (start and
// end packets) and its consumer (voice packets).
struct RtpSendState {
    explicit RtpSendState(const RTPSendParams& params);

    // Puts the spurt's SSRC, the next sequence number (then counted on) and
    // the extension on packet, and marks its fields valid.
    void stamp(RTPObject& packet);

    int32_t headerLength = 0;  // the payload's offset: 28 with the session extension
    int32_t headerRoom = 0;    // the same, added to maxPayload to size a buffer
    int32_t maxPayload = 1400;
    uint32_t ssrc = 0;
    uint16_t nextSequence = 0;
    uint16_t extensionProfile = 0;
    uint64_t extensionWords = 0;
    std::vector<uint8_t> extension;  // 4 x extensionWords bytes, zero padded
};

// The capture thread's side of a spurt: buffers the PCM, codes 200 ms
// packets and writes them into the send queue.
class TransactionPCMComsumer : public PCMConsumer {
public:
    TransactionPCMComsumer(SilkEncoder* encoder, IOQueue* queue, RtpSendState* state);

    bool consume(std::shared_ptr<AudioFrame> frame) override;
    // After capture has stopped: what is left of the PCM (less than 200 ms)
    // goes out as a last, shorter packet, padded with silence to whole
    // 20 ms frames. Nothing when nothing is left.
    void sendRest();

private:
    AudPacketPtr newPacket() const;
    void send(const AudPacket& packet);

    SilkEncoder* const encoder_;
    IOQueue* const queue_;
    RtpSendState* const state_;
};

class OutgoingTransaction : public StreamRecordSource, public IOQObserver {
public:
    static constexpr int kBurstPackets = 3;
    static constexpr int kStartGapMs = 5;
    static constexpr int kEndGapMs = 10;
    static constexpr uint64_t kEndPayloadBytes = 100;
    static constexpr uint8_t kStartPayloadType = 0;
    static constexpr uint8_t kVoicePayloadType = 96;

    // peer: the media server; endpoint: the session's. sdk: the SILK SDK's
    // set-up calls (tests put failing ones in their place).
    OutgoingTransaction(const NetAddress& peer, std::shared_ptr<UdpEndPoint> endpoint,
                        const RTPSendParams& params,
                        const SourceContext& context = SourceContext::process(),
                        const SilkSetupCalls& sdk = SilkSetupCalls());
    // Unregisters the queue, leaving what it still holds (end packets sent
    // right before, when a newer press replaced the spurt) to the endpoint,
    // which sends it; never waits for the endpoint's loop.
    ~OutgoingTransaction() override;

    OutgoingTransaction(const OutgoingTransaction&) = delete;
    OutgoingTransaction& operator=(const OutgoingTransaction&) = delete;

    // StreamRecordSource. A spurt that cannot go out (no encoder, no
    // endpoint, or the endpoint refuses its queue) is refused in srsPrepare:
    // logged, nothing sent, SRS_STOPED with its queue closed.
    void srsPrepare() override;
    void srsStartRecord() override;
    void srsStopRecord() override;
    // True once the queue is closed: after the end packets, when the
    // endpoint has read the queue empty.
    bool srsIsClosed() override;
    bool srsIsStopping() override;
    // Sends the rest of the PCM, the end burst and the local end marker,
    // which closes the queue's write side.
    void srsDispose() override;
    int32_t srsState() override;
    bool srsSendsThrough(const UdpEndPoint* endpoint) const override {
        return endpoint != nullptr && endpoint_.get() == endpoint;
    }

    // Wakes the scheduler once the queue is closed.
    void onQueueEvent() override;

    // Builds and queues one start or end packet; always true (a refused
    // write is logged).
    bool sendControlPacket(bool end, bool skipEof);
    void updateSrsState(int32_t state);

    IOQueue* sendQueue() { return queue_.get(); }
    PCMConsumer* consumer() { return consumer_.get(); }

private:
    void refuse(const char* reason);

    std::unique_ptr<IOQueue> queue_;
    RtpSendState send_;
    std::unique_ptr<SilkEncoder> encoder_;
    std::unique_ptr<TransactionPCMComsumer> consumer_;
    std::shared_ptr<UdpEndPoint> endpoint_;
    std::atomic<int32_t> state_{SRS_INITIALED};
    const SourceContext context_;
    // The endpoint took the queue (scheduler's worker only).
    bool registered_ = false;
};
