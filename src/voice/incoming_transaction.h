#pragma once

// One talk spurt heard from the media server, told apart by its SSRC. It
// owns the receive queue that the session's endpoint fills with the spurt's
// packets ("event_loop"), and a feeder that, while the spurt plays, decodes
// them into the audio device manager's playout ring (render thread, one
// packet per 10 ms call while the ring holds 100 ms or less).
//
// The scheduler prepares it (the queue is registered with the endpoint),
// starts it (the playout is taken and the queue's 2000 ms write time-out
// armed), sees it run out (SPS_NO_MORE: the queue ended by an end packet or
// the time-out, and everything played) and stops and deletes it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "media/base/silk_codec.h"
#include "net/net_address.h"
#include "transport/io_queue.h"
#include "voice/pcm_io.h"
#include "voice/silk_decoder.h"
#include "voice/source_context.h"
#include "voice/stream_source.h"

class UdpEndPoint;
class IncomingTransaction;

// Takes the decoded RTP packets of one SSRC.
class SSRCMatcher final : public ExternalMatcher {
public:
    explicit SSRCMatcher(uint32_t ssrc) : ssrc(ssrc) {}
    bool match(const std::shared_ptr<Transmittable>& item) override;

    const uint32_t ssrc;
};

// The render thread's side of a heard spurt.
class TransactionPCMFeeder : public PCMFeeder {
public:
    // The most decoded audio in the ring (100 ms) at which another packet
    // is decoded.
    static constexpr uint64_t kRingLowBytes = 1600;

    // Owns decoder; queue and transaction are the transaction's.
    TransactionPCMFeeder(std::unique_ptr<SilkDecoder> decoder, IOQueue* queue,
                         IncomingTransaction* transaction);

    // Decodes at most one packet into ring; true when one was decoded. A
    // packet that came after its turn (one after it played already) is
    // dropped. With the queue ended and everything played, the spurt becomes
    // SPS_NO_MORE and wakes the scheduler.
    bool feed(ByteRingBuffer& ring) override;

    SilkDecoder* decoder() { return decoder_.get(); }

private:
    // The next packet to play: the queue's first whose turn has not passed.
    std::shared_ptr<Transmittable> nextPacket();

    std::unique_ptr<SilkDecoder> decoder_;
    IOQueue* const queue_;
    IncomingTransaction* const transaction_;
    // The sequence number of the last packet taken to play; render thread.
    std::optional<uint16_t> lastPlayed_;
};

class IncomingTransaction : public IOQObserver, public StreamPlaySource {
public:
    // The write time-out armed when playout starts: the spurt ends three to
    // four seconds after its last accepted packet.
    static constexpr int32_t kWriteTimeoutMs = 2000;

    // peer: the media server; endpoint: the session's; tag: the session's
    // egross id. sdk: the SILK SDK's set-up calls (tests put
    // failing ones in their place).
    IncomingTransaction(const NetAddress& peer, std::shared_ptr<UdpEndPoint> endpoint,
                        uint32_t ssrc, int32_t tag,
                        const SourceContext& context = SourceContext::process(),
                        const SilkSetupCalls& sdk = SilkSetupCalls());
    // Deletes the feeder, unregisters the queue from the endpoint, deletes
    // it and lets the endpoint go.
    ~IncomingTransaction() override;

    IncomingTransaction(const IncomingTransaction&) = delete;
    IncomingTransaction& operator=(const IncomingTransaction&) = delete;

    // StreamPlaySource. prepare installs the SSRC matcher and then registers
    // the queue, so that nothing of another spurt waiting at the endpoint
    // gets in; false when the endpoint has a heard spurt already, the
    // device stalled and has not asked for audio since, or the decoder
    // could not be set up (logged).
    bool prepare() override;
    bool startTrack() override;
    void stopTrack() override;
    void dispose() override;
    bool isReady() override;
    // SPS_PLAYED, or SPS_NO_MORE with the queue ended by an end packet or
    // the write time-out, empty and closed for writing.
    bool isReadyForDestroy() override;
    int32_t state() override;
    void setState(int32_t state) override;

    // Every event of the receive queue wakes the scheduler.
    void onQueueEvent() override;
    // Only signals the scheduler, so the render thread may call it.
    void wakeScheduler();

    // Stores the state, logging the change.
    void updatePlayState(int32_t state);

    uint32_t ssrc() const { return ssrc_; }
    IOQueue* recvQueue() { return queue_.get(); }
    TransactionPCMFeeder* feeder() { return feeder_.get(); }

private:
    const uint32_t ssrc_;
    std::shared_ptr<UdpEndPoint> endpoint_;
    SSRCMatcher matcher_;
    std::atomic<int32_t> state_{SPS_WAITING};
    std::unique_ptr<IOQueue> queue_;
    std::unique_ptr<TransactionPCMFeeder> feeder_;
    const SourceContext context_;
    // The endpoint took the queue (scheduler's lock held, or event_loop
    // under it).
    bool registered_ = false;
};
