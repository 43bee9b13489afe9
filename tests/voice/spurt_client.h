#pragma once

// A voice client as a session will drive the talk spurts: its own endpoint
// manager with "event_loop", one endpoint towards the media relay with the
// session heartbeat, its own play scheduler, and an incoming trigger that
// raises a heard spurt for every new SSRC of the media peer, as the session
// map does. Capture and playout are whatever the test gives: fakes or the
// audio device manager.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "scheduler_fakes.h"
#include "transport/endpoint_manager.h"
#include "transport/rtp_packets.h"
#include "voice/incoming_transaction.h"
#include "voice/outgoing_transaction.h"
#include "voice/stream_play_scheduler.h"

namespace voice_test {

class SpurtClient {
public:
    // devices: capture, playout and trigger; the scheduler is the client's.
    // clock: the endpoint's (none: the steady clock).
    SpurtClient(uint32_t uin, const NetAddress& media, SourceContext devices,
                std::function<int64_t()> clock = {})
        : uin_(uin), media_(media), manager_({std::move(clock), {}, true}), context_(devices) {
        context_.scheduler = scheduler_.get();
        endpoint_ = manager_.createEndpoint(media.port());
        if (!endpoint_) {
            return;
        }
        manager_.setIncomingTrigger([this](uint32_t, uint32_t, uint32_t, uint32_t ssrc,
                                           const NetAddress& from,
                                           const UdpEndPoint*) { onIncoming(ssrc, from); });
        endpoint_->addHeartBeat(
            EptHeartBeat(media.ip(), media.port(), rtptest::sessionHeartbeat(uin), 60, 60));
        scheduler_->start(nullptr);
    }

    ~SpurtClient() {
        manager_.setIncomingTrigger(nullptr);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true;
        }
        // Ends and deletes every spurt before the endpoint goes.
        scheduler_.reset();
        if (endpoint_) {
            endpoint_->removeHeartBeat(media_.ip(), media_.port());
            manager_.releaseEndpoint(endpoint_);
        }
    }

    bool ok() const { return endpoint_ != nullptr; }
    uint32_t uin() const { return uin_; }
    UdpEndPoint& endpoint() { return *endpoint_; }
    StreamPlayScheduler& scheduler() { return *scheduler_; }

    // A talk press to group: the spurt goes to the scheduler.
    void press(uint32_t group, uint32_t ssrc) {
        const auto extension = rtptest::sessionExtension({uin_, group, 1, ssrc});
        RTPSendParams params;
        params.ssrc = ssrc;
        params.extension = extension.data();
        params.extensionLength = extension.size();
        scheduler_->setRecordSource(
            new OutgoingTransaction(media_, endpoint_, params, context_));
    }
    void release() { scheduler_->stopRecord(); }

    // The SSRCs for which a heard spurt was raised, in order.
    std::vector<uint32_t> raised() {
        std::lock_guard<std::mutex> lock(mutex_);
        return raised_;
    }

    // Whether no heard spurt holds the endpoint any more (the last one was
    // deleted).
    bool idle() { return !endpoint_->hasRecvQueue(); }

private:
    // On "event_loop", as incoming_trigger does it.
    void onIncoming(uint32_t ssrc, const NetAddress& from) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_ || from != media_) {
            return;
        }
        auto* spurt = new IncomingTransaction(media_, endpoint_, ssrc, 0, context_);
        if (!scheduler_->delegateIncoming(spurt, false)) {
            delete spurt;
            return;
        }
        raised_.push_back(ssrc);
    }

    const uint32_t uin_;
    const NetAddress media_;
    EndPointManager manager_;
    std::shared_ptr<UdpEndPoint> endpoint_;
    FakeRecordMode recordMode_;
    std::unique_ptr<StreamPlayScheduler> scheduler_ =
        std::make_unique<StreamPlayScheduler>(recordMode_);
    SourceContext context_;
    std::mutex mutex_;
    bool closing_ = false;
    std::vector<uint32_t> raised_;
};

}  // namespace voice_test
