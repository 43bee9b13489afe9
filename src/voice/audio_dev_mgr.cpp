#include "voice/audio_dev_mgr.h"

#include <algorithm>
#include <cstring>

#include "base/logger.h"
#include "base/utils.h"
#include "media/device/audio_device.h"
#include "media/filter/audio_processing.h"
#include "media/sink/talkback_record.h"
#include "rtc_base/logging.h"
#include "voice/device_keeper.h"
#include "voice/voice_hooks.h"

namespace {

// The device's starts and stops as the keeper makes them; stall hears of
// every playout start.
class KeptAudioDevice : public KeptDevice {
public:
    KeptAudioDevice(AudioDevice& device, PlayoutStall& stall) : device_(device), stall_(stall) {}
    bool startPlayout() override {
        stall_.startBegins();
        const bool ok = device_.start_play();
        stall_.startEnds(nowMs(), ok);
        return ok;
    }
    bool playoutRunning() override { return device_.is_playing(); }
    bool startCapture() override { return device_.start_record(); }
    bool captureRunning() override { return device_.is_recording(); }
    void stopCapture() override { device_.stop_record(); }

private:
    AudioDevice& device_;
    PlayoutStall& stall_;
};

// 8000 Hz 16-bit mono.
constexpr uint64_t kBytesPerMs = 16;
// A dry run of the ring shorter than this many blocks is a late packet; a
// longer one a lost packet.
constexpr int32_t kLateGapBlocks = 10;

}  // namespace

AudioDevMgr* AudioDevMgr::instance() {
    static AudioDevMgr* manager = new AudioDevMgr;
    return manager;
}

AudioDevMgr::AudioDevMgr(const PlayoutAllowance& allowance)
    : allowance_(allowance), allowanceMs_(allowance.startMs) {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    ring_ = std::make_unique<ByteRingBuffer>();
    filter_ = std::make_unique<AudioProcessingFilter>(format_);
    device_ = std::make_unique<AudioDevice>();
    device_->recorded_data.connect(this, &AudioDevMgr::onRecordedFrame);
    device_->need_play_data.connect(this, &AudioDevMgr::onPlayoutRequest);
    kept_ = std::make_unique<KeptAudioDevice>(*device_, stall_);
    keeper_ = std::make_unique<DeviceKeeper>(*kept_);
}

AudioDevMgr::~AudioDevMgr() {
    keeper_.reset();
    // The device's module keeps running after the device is gone: nothing
    // may call back into it.
    device_->stop_record();
    device_->stop_play();
    talkback_.reset();
    ring_.reset();
    device_.reset();
    filter_.reset();
}

bool AudioDevMgr::aquirePlayer(PCMFeeder* player) {
    std::lock_guard<std::mutex> lock(lock_);
    if (held_) {
        LOG(3) << "AudioDevMgr aquirePlayer failed, device occupied !!!";
        return false;
    }
    held_ = true;
    player_ = player;
    // Emptied now rather than at startPlay: a render tick between the two
    // already pulls the new player's first audio into the ring.
    ring_->clear();
    heldBlocks_ = 0;
    playing_ = false;
    gapBlocks_ = 0;
    waitedMs_ = 0;
    neededMs_ = -1;
    stall_.playerTaken(nowMs());
    return true;
}

void AudioDevMgr::releasePlayer() {
    std::lock_guard<std::mutex> lock(lock_);
    player_ = nullptr;
    held_ = false;
    // Playout plays on (silence); it is no longer started again when it
    // ends, unless the device stalled: it is kept (and started again) until
    // the device asks for audio again, which lets the next talker in.
    keeper_->wantPlayout(stalled_.load());
}

void AudioDevMgr::startPlay() {
    LOG(1) << "AudioDevMgr::startPlay";
    if (!device_->is_playing()) {
        stall_.startAsked();
    }
    keeper_->wantPlayout(true);
}

bool AudioDevMgr::playerStalled() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!held_) {
            return false;
        }
    }
    const int64_t waited = stall_.stalledFor(nowMs());
    if (waited == 0) {
        return false;
    }
    if (!stalled_.exchange(true)) {
        // A device that plays and asks for nothing hangs with its server;
        // one that does not play said why when its start failed.
        const bool plays = device_->is_playing();
        LOG(plays ? 3 : 1) << "AudioDevMgr: the sound device has asked for no audio for "
                           << waited << " ms" << (plays ? ", its server hangs" : "");
    }
    return true;
}

bool AudioDevMgr::deviceStalled() {
    return stalled_.load();
}

bool AudioDevMgr::playoutRunning() {
    return device_->is_playing();
}

void AudioDevMgr::stopPlay() {
    LOG(1) << "AudioDevMgr::stopPlay";
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (player_) {
            endPlayerLocked();
        }
        player_ = nullptr;
    }
    if (VoiceHooks* hooks = hooks_.load(std::memory_order_acquire)) {
        hooks->setSpeakState(0);
    }
}

void AudioDevMgr::setComsumer(PCMConsumer* consumer) {
    std::lock_guard<std::mutex> lock(consumerLock_);
    _comsumer = consumer;
}

bool AudioDevMgr::startRecord() {
    if (recording_.load()) {
        LOG(3) << "wavein aleady start";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(consumerLock_);
        if (_comsumer == nullptr) {
            LOG(3) << "not set _comsumer";
            return false;
        }
    }
    recording_.store(true);
    keeper_->wantCapture(true);
    return true;
}

void AudioDevMgr::stopRecord() {
    LOG(1) << "AudioDevMgr::stopRecord";
    {
        // A block still being delivered holds the consumer lock until it is
        // done; none reaches the consumer after this.
        std::lock_guard<std::mutex> lock(consumerLock_);
        _comsumer = nullptr;
        recording_.store(false);
    }
    keeper_->wantCapture(false);
}

void AudioDevMgr::setRecordMode(bool on) {
    const int32_t old = recordMode_.exchange(on ? 1 : 0);
    switchTalkback(on);
    LOG(1) << "record mode changed, " << old << "->" << (on ? 1 : 0);
}

int64_t AudioDevMgr::talkbackIdleMs() {
    if (recordMode_.load() != 1 || talkback_ == nullptr) {
        return 0;
    }
    return nowMs() - talkback_->last_far_ms();
}

void AudioDevMgr::setTalkbackServer(const std::string& server, uint32_t uin) {
    if (talkback_ == nullptr) {
        return;
    }
    talkback_->set_upload_server(server, uin);
}

void AudioDevMgr::attachTalkbackForTest(std::unique_ptr<TalkbackRecord> recorder) {
    talkback_ = std::move(recorder);
}

void AudioDevMgr::onRecordedFrame(AudioDevice*, AudioFramePtr frame) {
    const bool echoControl = recordMode_.load() == 1;
    {
        std::lock_guard<std::mutex> lock(consumerLock_);
        if (_comsumer == nullptr) {
            // Nobody records: dropped unprocessed.
            return;
        }
        filter_->process_capture(frame, echoControl);
        _comsumer->consume(frame);
    }
    if (echoControl) {
        feedTalkbackNear(frame->data.get(), frame->size);
    }
}

bool AudioDevMgr::pullBlock(uint8_t* block, uint64_t levels[2]) {
    bool silence = true;
    {
        std::lock_guard<std::mutex> lock(lock_);
        levels[0] = levels[1] = ring_->size();
        if (player_) {
            player_->feed(*ring_);
            levels[1] = ring_->size();
            if (playsNowLocked(levels[0], levels[1] > levels[0])) {
                silence = !ring_->read(block, blockBytes_);
            }
        }
    }
    if (silence) {
        std::memset(block, 0, blockBytes_);
    }
    return silence;
}

bool AudioDevMgr::playsNowLocked(uint64_t before, bool arrived) {
    if (ring_->size() < static_cast<uint64_t>(blockBytes_)) {
        gapBlocks_ += playing_ ? 1 : 0;
        return false;
    }
    if (!playing_) {
        // Counted in the device's 10 ms blocks since the first audio was
        // there: the device's own clock, and no millisecond clock rounding a
        // 10 ms allowance up to the next block.
        playing_ = heldBlocks_ * kBlockMs >= allowanceMs_.load();
        heldBlocks_ += playing_ ? 0 : 1;
        waitedMs_ = heldBlocks_ * kBlockMs;
        return playing_;
    }
    if (gapBlocks_ > 0) {
        const int32_t gap = gapBlocks_;
        const int32_t gapMs = gap * kBlockMs;
        gapBlocks_ = 0;
        if (gap >= kLateGapBlocks) {
            // A lost packet: what follows plays the moment it comes, as a
            // new player's audio without an allowance would.
            waitedMs_ = 0;
            return true;
        }
        // A late packet: it came this much after the audio before it ran
        // out, and everything after it plays that much later.
        waitedMs_ += gapMs;
        neededMs_ = std::max(neededMs_, waitedMs_);
        LOG(1) << "playout ran dry for " << gapMs << " ms, this player needed " << waitedMs_
               << " ms";
    } else if (arrived) {
        // New audio while the old still played: it came early by what was
        // left of the old.
        const auto early = static_cast<int32_t>(before / kBytesPerMs);
        neededMs_ = std::max(neededMs_, std::max(0, waitedMs_ - early));
    }
    return true;
}

void AudioDevMgr::endPlayerLocked() {
    if (!playing_ || neededMs_ < 0) {
        return;  // nothing came after its first audio: it tells nothing
    }
    recentNeeds_.push_back(neededMs_);
    while (static_cast<int32_t>(recentNeeds_.size()) > std::max(1, allowance_.recentPlayers)) {
        recentNeeds_.pop_front();
    }
    const int32_t most = *std::max_element(recentNeeds_.begin(), recentNeeds_.end());
    const int32_t blocks = (most + kBlockMs - 1) / kBlockMs;
    const int32_t next =
        std::min(allowance_.maxMs, std::max(allowance_.floorMs, blocks * kBlockMs));
    const int32_t old = allowanceMs_.exchange(next);
    if (old != next) {
        LOG(1) << "playout allowance " << old << " -> " << next << " ms, the most the last "
               << recentNeeds_.size() << " players needed";
    }
}

bool AudioDevMgr::readPlayout(uint8_t* buffer, int32_t* length) {
    *length = blockBytes_;
    uint64_t levels[2] = {0, 0};
    return pullBlock(buffer, levels);
}

void AudioDevMgr::onPlayoutRequest(AudioDevice*, AudioFramePtr& out) {
    stall_.deviceAsked(nowMs());
    if (stalled_.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(lock_);
        if (stalled_.exchange(false)) {
            LOG(1) << "AudioDevMgr: the sound device asks for audio again";
            keeper_->wantPlayout(held_);
        }
    }
    auto frame = std::make_shared<AudioFrame>(format_, static_cast<uint64_t>(blockBytes_));
    PlayoutTap* tap = tap_.load(std::memory_order_acquire);
    uint64_t levels[2] = {0, 0};
    const bool silence = pullBlock(frame->data.get(), levels);
    if (recordMode_.load() == 1 && !silence) {
        filter_->process_reverse(frame->data.get(), blockBytes_);
        feedTalkbackFar(frame->data.get(), blockBytes_);
    }
    filter_->process_render(frame->data.get(), blockBytes_);
    if (tap) {
        tap->onPlayed({frame->data.get(), static_cast<size_t>(blockBytes_), levels[0], levels[1],
                       silence});
    }
    out = std::move(frame);
}

void AudioDevMgr::switchTalkback(bool on) {
    if (talkback_ == nullptr) {
        return;
    }
    if (on) {
        talkback_->start();
    } else {
        talkback_->stop();
    }
}

void AudioDevMgr::feedTalkbackNear(const uint8_t* data, uint64_t size) {
    if (talkback_ == nullptr) {
        return;
    }
    talkback_->feed_near(data, size);
}

void AudioDevMgr::feedTalkbackFar(const uint8_t* data, uint64_t size) {
    if (talkback_ == nullptr) {
        return;
    }
    talkback_->feed_far(data, size);
}
