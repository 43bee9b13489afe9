#include "voice/audio_dev_mgr.h"

#include <algorithm>
#include <cstring>

#include "base/logger.h"
#include "base/utils.h"
#include "media/device/audio_device.h"
#include "media/filter/audio_processing.h"
#include "media/sink/talkback_record.h"
#include "rtc_base/logging.h"
#include "voice/voice_hooks.h"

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
}

AudioDevMgr::~AudioDevMgr() {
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
    lateAudio_ = false;
    return true;
}

void AudioDevMgr::releasePlayer() {
    std::lock_guard<std::mutex> lock(lock_);
    player_ = nullptr;
    held_ = false;
}

bool AudioDevMgr::startPlay() {
    LOG(1) << "AudioDevMgr::startPlay";
    // Without the manager's lock: the render thread takes it every block
    // while the device thread starts playout. A device that plays already
    // refuses the start and plays on.
    return device_->start_play() || device_->is_playing();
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
    if (!device_->start_record()) {
        return false;
    }
    recording_.store(true);
    return true;
}

void AudioDevMgr::stopRecord() {
    LOG(1) << "AudioDevMgr::stopRecord";
    // The device delivers its last block before stop_record returns; a block
    // still being delivered holds the consumer lock until it is done.
    device_->stop_record();
    std::lock_guard<std::mutex> lock(consumerLock_);
    _comsumer = nullptr;
    recording_.store(false);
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

bool AudioDevMgr::pullBlock(uint8_t* block, uint64_t* levels) {
    bool silence = true;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (levels) {
            levels[0] = levels[1] = ring_->size();
        }
        if (player_) {
            player_->feed(*ring_);
            if (levels) {
                levels[1] = ring_->size();
            }
            if (playsNowLocked()) {
                silence = !ring_->read(block, blockBytes_);
            }
        }
    }
    if (silence) {
        std::memset(block, 0, blockBytes_);
    }
    return silence;
}

bool AudioDevMgr::playsNowLocked() {
    // A gap shorter than this is a late packet; a longer one a lost packet.
    constexpr int32_t kLateGapBlocks = 10;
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
        return playing_;
    }
    if (gapBlocks_ > 0 && gapBlocks_ < kLateGapBlocks) {
        const int32_t raised =
            std::min(allowance_.maxMs, allowanceMs_.load() + gapBlocks_ * kBlockMs);
        LOG(1) << "playout ran dry for " << gapBlocks_ * kBlockMs << " ms, allowance raised to "
               << raised << " ms";
        allowanceMs_ = raised;
        lateAudio_ = true;
    }
    gapBlocks_ = 0;
    return true;
}

void AudioDevMgr::endPlayerLocked() {
    if (!playing_) {
        return;
    }
    calmPlayers_ = lateAudio_ ? 0 : calmPlayers_ + 1;
    if (calmPlayers_ >= allowance_.calmPlayers && allowanceMs_.load() > allowance_.floorMs) {
        calmPlayers_ = 0;
        allowanceMs_ = std::max(allowance_.floorMs, allowanceMs_.load() - allowance_.stepMs);
        LOG(1) << "playout allowance lowered to " << allowanceMs_.load() << " ms";
    }
}

bool AudioDevMgr::readPlayout(uint8_t* buffer, int32_t* length) {
    *length = blockBytes_;
    return pullBlock(buffer);
}

void AudioDevMgr::onPlayoutRequest(AudioDevice*, AudioFramePtr& out) {
    auto frame = std::make_shared<AudioFrame>(format_, static_cast<uint64_t>(blockBytes_));
    PlayoutTap* tap = tap_.load(std::memory_order_acquire);
    uint64_t levels[2] = {0, 0};
    const bool silence = pullBlock(frame->data.get(), tap ? levels : nullptr);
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
