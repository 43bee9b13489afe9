#pragma once

// The device manager's player and recorder sides for driving talk spurts
// without a sound card, and the view of the packets a spurt sends.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_ring_buffer.h"
#include "media/base/audio_frame.h"
#include "transport/rtp_packets.h"
#include "voice/device_control.h"
#include "voice/pcm_io.h"
#include "voice/silk_decoder.h"
#include "voice/silk_encoder.h"
#include "voice/silk_framing.h"

namespace voice_test {

constexpr int kBlockBytes = 160;  // 10 ms at 8000 Hz
constexpr int kBlockSamples = kBlockBytes / 2;

// The recorder side: from startRecord on, a thread hands the consumer the
// next 10 ms blocks of pcm (as processed captured blocks), at most limit of
// them, one every paceMs (0: one after the other). stopRecord returns once
// the thread has delivered its last block, as the device does.
class FakeCapture : public CaptureControl {
public:
    explicit FakeCapture(std::vector<int16_t> pcm, size_t limit = SIZE_MAX, int paceMs = 0)
        : pcm_(std::move(pcm)), limit_(limit), paceMs_(paceMs) {}
    ~FakeCapture() override { stopRecord(); }

    void setComsumer(PCMConsumer* consumer) override { consumer_ = consumer; }
    bool startRecord() override {
        if (!startOk.load() || consumer_ == nullptr || running_.load()) {
            return false;
        }
        running_.store(true);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stopRecord() override {
        running_.store(false);
        if (thread_.joinable()) {
            thread_.join();
        }
        consumer_ = nullptr;
        stops.fetch_add(1);
    }

    size_t blocksFed() const { return fed_.load(); }
    // The pace from the next block on.
    void setPace(int paceMs) { paceMs_.store(paceMs); }

    std::atomic<bool> startOk{true};
    std::atomic<int> stops{0};

private:
    void run() {
        const AudioFormat voice{2, 1, 8000};
        size_t at = fed_.load() * kBlockSamples;
        while (running_.load() && fed_.load() < limit_ && at + kBlockSamples <= pcm_.size()) {
            auto frame = std::make_shared<AudioFrame>(
                voice, reinterpret_cast<const uint8_t*>(pcm_.data() + at),
                static_cast<uint64_t>(kBlockBytes));
            consumer_->consume(frame);
            at += kBlockSamples;
            fed_.fetch_add(1);
            if (const int pace = paceMs_.load(); pace > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pace));
            }
        }
    }

    const std::vector<int16_t> pcm_;
    const size_t limit_;
    std::atomic<int> paceMs_;
    PCMConsumer* consumer_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<size_t> fed_{0};
    std::thread thread_;
};

// The player side: pull() is one 10 ms request of the render thread.
class FakePlayout : public PlayoutControl {
public:
    bool aquirePlayer(PCMFeeder* player) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_) {
            return false;
        }
        held_ = true;
        player_ = player;
        ring_.clear();
        return true;
    }
    void releasePlayer() override {
        std::lock_guard<std::mutex> lock(mutex_);
        player_ = nullptr;
        held_ = false;
    }
    void startPlay() override { starts.fetch_add(1); }
    bool playerStalled() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_ && stalled.load();
    }
    bool deviceStalled() override { return stalled.load(); }
    void stopPlay() override {
        std::lock_guard<std::mutex> lock(mutex_);
        player_ = nullptr;
        stops.fetch_add(1);
    }

    // One block of the player's audio; empty for silence.
    std::vector<int16_t> pull() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (player_ == nullptr) {
            return {};
        }
        player_->feed(ring_);
        if (ring_.size() < static_cast<uint64_t>(kBlockBytes)) {
            return {};
        }
        std::vector<int16_t> block(kBlockSamples);
        ring_.read(block.data(), kBlockBytes);
        return block;
    }
    bool playing() {
        std::lock_guard<std::mutex> lock(mutex_);
        return player_ != nullptr;
    }
    uint64_t ringBytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return ring_.size();
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    // Whether the device has asked a held player for nothing too long.
    std::atomic<bool> stalled{false};

private:
    std::mutex mutex_;
    bool held_ = false;
    PCMFeeder* player_ = nullptr;
    ByteRingBuffer ring_;
};

// One datagram a spurt sent, as a listener reads it.
struct SentPacket {
    std::string bytes;
    std::shared_ptr<RTPObject> rtp;  // null when it does not parse

    std::vector<uint8_t> payload() const {
        return rtp ? std::vector<uint8_t>(rtp->payload, rtp->payload + rtp->payloadLength)
                   : std::vector<uint8_t>();
    }
    std::vector<uint8_t> extension() const {
        return rtp && rtp->extensionData
                   ? std::vector<uint8_t>(rtp->extensionData,
                                          rtp->extensionData + rtp->extensionLength)
                   : std::vector<uint8_t>();
    }
};

inline SentPacket sentPacket(const std::string& datagram) {
    return SentPacket{datagram, rtptest::received(datagram)};
}

// The framed blocks of a voice payload; -1 when it is not well formed.
inline int blocksIn(const std::vector<uint8_t>& payload) {
    AudPacket p;
    p.data = payload;
    int blocks = 0;
    FramedBlock block;
    FramedStep step;
    while ((step = nextFramedBlock(p, &block)) == FramedStep::kBlock) {
        ++blocks;
    }
    return step == FramedStep::kEnd && p.position == p.size() ? blocks : -1;
}

// pcm coded as a spurt's voice payloads, 200 ms each (what is left over is
// not coded).
inline std::vector<std::string> encodeSpurt(const std::vector<int16_t>& pcm) {
    SilkEncoder encoder;
    encoder.enqueuePCM(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2);
    std::vector<std::string> payloads;
    for (;;) {
        auto packet = std::make_shared<AudPacket>();
        packet->data.assign(1428, 0);
        packet->headerOffset = 28;
        packet->position = 28;
        if (!encoder.encode(packet)) {
            return payloads;
        }
        payloads.emplace_back(packet->data.begin() + 28, packet->data.begin() + packet->position);
    }
}

// Voice payloads decoded in order with one decoder, as a listener does.
inline std::vector<int16_t> decodePayloads(const std::vector<std::vector<uint8_t>>& payloads) {
    SilkDecoder decoder;
    ByteRingBuffer ring;
    for (const auto& payload : payloads) {
        auto p = std::make_shared<AudPacket>();
        p->format = kAudioFormatSilk;
        p->data = payload;
        p->framed = true;
        decoder.decode(p, ring);
    }
    std::vector<int16_t> out(ring.size() / 2);
    ring.read(out.data(), out.size() * 2);
    return out;
}

}  // namespace voice_test
