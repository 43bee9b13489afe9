#pragma once

// A voice client as the sessions above the transport will drive it: its own
// endpoint manager with "event_loop", one endpoint towards a media port, the
// session heartbeat, a send queue for talk spurts, and an incoming trigger
// that opens one receive queue per heard spurt (SSRC matcher installed
// first), as the session map will.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/event_log.h"
#include "transport/endpoint_manager.h"
#include "transport/rtp_packets.h"

namespace voicetest {

class VoiceClient {
public:
    struct Heard {
        uint32_t type, src, dst, ssrc;
        NetAddress from;
    };

    VoiceClient(uint32_t uin, const NetAddress& media) : uin_(uin), media_(media) {
        endpoint_ = manager_->createEndpoint(media.port());
        if (!endpoint_) {
            return;
        }
        manager_->setIncomingTrigger([this](uint32_t type, uint32_t src, uint32_t dst,
                                            uint32_t ssrc, const NetAddress& from,
                                            const UdpEndPoint*) {
            onIncoming({type, src, dst, ssrc, from});
        });
        endpoint_->addHeartBeat(
            EptHeartBeat(media.ip(), media.port(), rtptest::sessionHeartbeat(uin)));
    }

    ~VoiceClient() {
        if (endpoint_) {
            endpoint_->removeHeartBeat(media_.ip(), media_.port());
            manager_->releaseEndpoint(endpoint_);
        }
        endpoint_.reset();
        // Joins "event_loop" and destroys the endpoint: nothing of this
        // client runs any more while its queues go.
        manager_.reset();
    }

    bool ok() const { return endpoint_ != nullptr; }
    uint32_t uin() const { return uin_; }
    UdpEndPoint& endpoint() { return *endpoint_; }

    // Sends one spurt: three start packets, the voice payloads, three end
    // packets and the local end that closes the queue, as a talk spurt does.
    void talk(const rtptest::SpurtIds& ids, const std::vector<std::string>& voice) {
        IOQueue q(media_, &trigger_);
        if (!endpoint_->registerSendQueue(&q)) {
            return;
        }
        uint16_t seq = 0;
        auto put = [&](const std::shared_ptr<RTPObject>& p, bool skipEof) {
            q.ioq_write(std::make_shared<Transmittable>(media_, p), skipEof);
        };
        for (int i = 0; i < 3; ++i) {
            put(rtptest::startPacket(ids, seq++), true);
        }
        for (const auto& v : voice) {
            put(rtptest::voicePacket(ids, seq++, v), false);
        }
        for (int i = 0; i < 3; ++i) {
            put(rtptest::endPacket(ids, seq++), true);
        }
        put(rtptest::endPacket(ids, seq), false);
        // Sent by "event_loop"; the last read of the closed queue ends it.
        eventually([&] { return q.state() == EIOQ_CLOSED; });
        endpoint_->unregisterSendQueue(&q);
    }

    // The datagrams of the next heard spurt up to its end (write side
    // closed and everything read), or what came before giving up. They are
    // read once the spurt has ended, in the order the queue holds them (a
    // late packet in its place), not as they arrive.
    std::vector<std::string> hearSpurt() {
        std::vector<std::string> out;
        eventually([&] {
            std::lock_guard<std::mutex> g(lock_);
            return recv_ != nullptr;
        });
        IOQueue* q;
        {
            std::lock_guard<std::mutex> g(lock_);
            q = recv_.get();
        }
        if (!q) {
            return out;
        }
        eventually([&] { return !q->writable(); });
        eventually([&] {
            while (auto item = q->ioq_read()) {
                const auto& p = item->packet;
                out.emplace_back(reinterpret_cast<const char*>(p->buffer.get()), p->bufferSize);
            }
            return q->state() == EIOQ_CLOSED;
        });
        endpoint_->unregisterRecvQueue(q);
        std::lock_guard<std::mutex> g(lock_);
        heardDone_.push_back(std::move(recv_));
        heardMatchers_.push_back(std::move(matcher_));
        return out;
    }

    std::vector<Heard> heard() {
        std::lock_guard<std::mutex> g(lock_);
        return calls_;
    }

private:
    // On "event_loop": one heard spurt at a time, as the session map does.
    void onIncoming(const Heard& h) {
        {
            std::lock_guard<std::mutex> g(lock_);
            calls_.push_back(h);
            if (recv_ || h.from != media_) {
                return;
            }
        }
        auto matcher = std::make_unique<rtptest::SsrcMatcher>(h.ssrc);
        auto queue = std::make_unique<IOQueue>(media_, &trigger_);
        queue->setMatcher(matcher.get());
        // Registered (and so opened) before the reader can see it: a reader
        // of a queue not yet open would end it at once.
        if (!endpoint_->registerRecvQueue(queue.get())) {
            return;
        }
        std::lock_guard<std::mutex> g(lock_);
        recv_ = std::move(queue);
        matcher_ = std::move(matcher);
    }

    const uint32_t uin_;
    const NetAddress media_;
    std::unique_ptr<EndPointManager> manager_ = std::make_unique<EndPointManager>();
    std::shared_ptr<UdpEndPoint> endpoint_;
    // The queues' write time-outs are never armed here; a trigger of its own
    // keeps the process-wide one (and its thread) out of these tests.
    TimerTrigger trigger_{TimerTrigger::kTickMs, false};
    std::mutex lock_;
    std::vector<Heard> calls_;
    std::unique_ptr<IOQueue> recv_;
    std::unique_ptr<rtptest::SsrcMatcher> matcher_;
    std::vector<std::unique_ptr<IOQueue>> heardDone_;
    std::vector<std::unique_ptr<rtptest::SsrcMatcher>> heardMatchers_;
};

}  // namespace voicetest
