/*
 * The audio device module's capture and playout threads call the two callbacks, and each call
 * appends to the transport's records under one mutex. The test reads those records through
 * accessors that return copies taken under the same lock, so it can poll while the streams run.
 * play() installs the signal source, which is called under that lock for every played block.
 * reset() starts a new measurement but keeps the player and the hooks.
 */
#pragma once

// A webrtc::AudioTransport for tests and benchmarks of the audio device
// module: it keeps every captured block with its arguments and plays a
// chosen signal, noting what it played.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "modules/audio_device/include/audio_device_defines.h"

class TestTransport : public webrtc::AudioTransport {
public:
    using Clock = std::chrono::steady_clock;

    // One record per capture callback: the arguments as the device passed them, plus the
    // steady-clock time the block arrived.
    struct Captured {
        size_t samples = 0;
        size_t bytesPerFrame = 0;
        size_t channels = 0;
        uint32_t rate = 0;
        uint32_t delayMs = 0;
        Clock::time_point at;
    };

    // Fills one interleaved block of frames × channels samples; index counts
    // the blocks played since the last reset.
    using Player = std::function<void(int16_t* block, size_t frames, size_t channels,
                                      uint64_t index)>;

    int32_t RecordedDataIsAvailable(const void* audio, size_t samples, size_t bytesPerFrame,
                                    size_t channels, uint32_t rate, uint32_t delayMs, int32_t,
                                    uint32_t, bool, uint32_t&) override {
        // The hook runs before the lock is taken. A hook that calls an accessor would otherwise
        // lock the non-recursive mutex twice on the same thread.
        if (captureHook) {
            captureHook();
        }
        const auto* s = static_cast<const int16_t*>(audio);
        std::lock_guard<std::mutex> lock(mutex_);
        captured_.push_back(Captured{samples, bytesPerFrame, channels, rate, delayMs, Clock::now()});
        // Copies samples × channels int16 values, so the block is read as interleaved 16-bit
        // whatever bytesPerFrame says.
        capturedSamples_.insert(capturedSamples_.end(), s, s + samples * channels);
        return 0;
    }

    int32_t NeedMorePlayData(size_t samples, size_t bytesPerFrame, size_t channels, uint32_t,
                             void* audio, size_t& samplesOut, int64_t* elapsedMs,
                             int64_t* ntpMs) override {
        if (playoutHook) {
            playoutHook();
        }
        auto* out = static_cast<int16_t*>(audio);
        // Zeroes samples × bytesPerFrame bytes first, so with no player, or a player that writes
        // only part of the block, silence is played and recorded. For example, 480 frames at 4
        // bytes per frame clears 1920 bytes.
        std::memset(out, 0, samples * bytesPerFrame);
        std::lock_guard<std::mutex> lock(mutex_);
        if (player_) {
            // The index is read before the increment below, so the first block after reset() gets
            // 0.
            player_(out, samples, channels, playedBlocks_);
        }
        played_.insert(played_.end(), out, out + samples * channels);
        playTimes_.push_back(Clock::now());
        ++playedBlocks_;
        samplesOut = samples * channels;
        *elapsedMs = -1;
        *ntpMs = -1;
        return 0;
    }

    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

    void play(Player player) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The player is swapped under the lock, so it never changes while a playout callback is
        // using it.
        player_ = std::move(player);
    }

    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        captured_.clear();
        capturedSamples_.clear();
        played_.clear();
        playTimes_.clear();
        // The player and the hooks survive a reset; only the records and the block index restart.
        playedBlocks_ = 0;
    }

    std::vector<Captured> captured() {
        std::lock_guard<std::mutex> lock(mutex_);
        return captured_;
    }
    std::vector<int16_t> capturedSamples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return capturedSamples_;
    }
    std::vector<int16_t> played() {
        std::lock_guard<std::mutex> lock(mutex_);
        return played_;
    }
    std::vector<Clock::time_point> playTimes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return playTimes_;
    }
    size_t capturedBlocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return captured_.size();
    }
    uint64_t playedBlocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return playedBlocks_;
    }

    // Run at the start of each callback, outside the transport's lock; set
    // them before the streams start.
    std::function<void()> captureHook;
    std::function<void()> playoutHook;

private:
    // Guards every field below it; the two hooks are not guarded.
    std::mutex mutex_;
    std::vector<Captured> captured_;
    std::vector<int16_t> capturedSamples_;
    std::vector<int16_t> played_;
    std::vector<Clock::time_point> playTimes_;
    uint64_t playedBlocks_ = 0;
    Player player_;
};
