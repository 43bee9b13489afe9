#pragma once

// The one way from the voice engine to the sound card. It owns the audio
// device and the speech-processing filter and lends the device to at most one
// player (a PCMFeeder, pulled by the render thread every 10 ms through a
// playout ring) and one recorder (a PCMConsumer, pushed every captured 10 ms
// block by the capture thread). The record mode (0 or 1) decides whether the
// microphone passes the echo canceller, which then hears what is played.
//
// One manager serves the process, created on first use and never destroyed;
// tests build their own (one at a time: the device is the process's).
//
// Locks: the manager's mutex guards the player, the held flag and the ring;
// the consumer has a lock of its own that the capture thread holds while it
// delivers a block. Both come after the play scheduler's state lock. The
// manager never calls into the scheduler.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/byte_ring_buffer.h"
#include "media/base/audio_frame.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "voice/device_control.h"
#include "voice/pcm_io.h"
#include "voice/record_mode_control.h"

class AudioDevice;
class AudioProcessingFilter;
class TalkbackRecord;
class VoiceHooks;

// How long a new player's first audio waits in the playout ring before it is
// played: room for the player's next packets to come a little late without
// the ring running dry inside the first words. When the ring runs dry inside
// a player's audio and the audio comes back within a gap shorter than half a
// voice packet (a late packet; a longer gap is a lost one), the allowance
// rises by the gap; after calmPlayers players in a row heard without such a
// gap it steps back down, to no less than floorMs.
struct PlayoutAllowance {
    int32_t startMs = 20;
    int32_t floorMs = 10;
    int32_t stepMs = 10;
    int32_t maxMs = 100;
    int32_t calmPlayers = 3;

    // A player's audio plays the moment it is there.
    static constexpr PlayoutAllowance none() { return {0, 0, 10, 0, 1}; }
};

class AudioDevMgr : public sigslot::has_slots<sigslot::single_threaded>,
                    public RecordModeControl,
                    public PlayoutControl,
                    public CaptureControl {
public:
    static AudioDevMgr* instance();

    // Switches WebRTC's own logging off, builds the filter and the device,
    // and connects the device's captured blocks, then its playout requests.
    explicit AudioDevMgr(const PlayoutAllowance& allowance = {});
    // Stops the device (only tests destroy a manager), then deletes the
    // talk-back recorder, the ring, the device and the filter.
    ~AudioDevMgr() override;

    AudioDevMgr(const AudioDevMgr&) = delete;
    AudioDevMgr& operator=(const AudioDevMgr&) = delete;

    // Where the speak state goes when playout stops; set once by the client's
    // side before the scheduler starts. Null: not reported.
    void setHooks(VoiceHooks* hooks) { hooks_.store(hooks, std::memory_order_release); }

    // Player: aquirePlayer (refused while held), startPlay, the render thread
    // pulls, stopPlay (player gone, still held), releasePlayer.
    bool aquirePlayer(PCMFeeder* player) override;
    void releasePlayer() override;
    bool startPlay() override;
    bool playoutRunning() override;
    void stopPlay() override;

    // Recorder: setComsumer, startRecord, blocks reach the consumer,
    // stopRecord. Once stopRecord returns no block reaches the old consumer.
    void setComsumer(PCMConsumer* consumer) override;
    bool startRecord() override;
    void stopRecord() override;

    void setRecordMode(bool on) override;
    int64_t talkbackIdleMs() override;
    int32_t recordMode() const { return recordMode_.load(); }
    // How long the next player's first audio will wait in the ring, in ms.
    int32_t playoutAllowanceMs() const { return allowanceMs_.load(); }

    // Handed to the talk-back recorder when there is one.
    void setTalkbackServer(const std::string& server, uint32_t uin);

    // Tests only (nothing in the client creates a recorder): gives the
    // manager a talk-back recorder, before the device runs and in record
    // mode 0.
    void attachTalkbackForTest(std::unique_ptr<TalkbackRecord> recorder);
    // Tests and benchmarks only: every played block goes to tap as well
    // (null: none). The tap must outlive the manager's playout.
    void setPlayoutTapForTest(PlayoutTap* tap) { tap_.store(tap, std::memory_order_release); }

    // The device's signals: capture thread, render thread.
    void onRecordedFrame(AudioDevice* device, AudioFramePtr frame);
    void onPlayoutRequest(AudioDevice* device, AudioFramePtr& out);

    // The playout pull alone, without the filter: one block (kBlockBytes)
    // into buffer, which must hold that many. length gets kBlockBytes. True
    // for silence, false for the player's audio.
    bool readPlayout(uint8_t* buffer, int32_t* length);

    static constexpr int32_t kBlockBytes = 160;
    static constexpr int32_t kBlockMs = 10;

private:
    // The talk-back recorder's hooks: started in record mode 1 and stopped
    // in 0, fed the near end and the far end in record mode 1. Nothing in
    // the client creates a recorder, so each finds none and does nothing.
    void switchTalkback(bool on);
    void feedTalkbackNear(const uint8_t* data, uint64_t size);
    void feedTalkbackFar(const uint8_t* data, uint64_t size);
    // Lets the player top up the ring and takes one block from it, or
    // zeros; true for silence. Fewer bytes than a block stay for later.
    // The ring's fill before and after the feed goes to levels when given.
    bool pullBlock(uint8_t* block, uint64_t* levels = nullptr);
    // Whether the player's audio plays now: its first audio has waited the
    // allowance; a gap it comes back after adjusts the allowance. Lock held.
    bool playsNowLocked();
    // A player ends: a calm one counts towards a lower allowance. Lock held.
    void endPlayerLocked();

    PCMFeeder* player_ = nullptr;
    std::mutex lock_;
    bool held_ = false;
    std::mutex consumerLock_;
    PCMConsumer* _comsumer = nullptr;
    const AudioFormat format_{2, 1, 8000};
    std::unique_ptr<AudioProcessingFilter> filter_;
    std::atomic<bool> recording_{false};
    const int32_t blockBytes_ = kBlockBytes;
    std::unique_ptr<AudioDevice> device_;
    std::unique_ptr<ByteRingBuffer> ring_;
    // The allowance and the current player's way through it (lock_): the
    // blocks its first audio has waited, whether it plays, the blocks of a
    // gap it is in, and whether it came back after one.
    const PlayoutAllowance allowance_;
    std::atomic<int32_t> allowanceMs_;
    int32_t calmPlayers_ = 0;
    int32_t heldBlocks_ = 0;
    bool playing_ = false;
    int32_t gapBlocks_ = 0;
    bool lateAudio_ = false;
    std::atomic<int32_t> recordMode_{0};
    // Empty but in tests (see the hooks above).
    std::unique_ptr<TalkbackRecord> talkback_;
    std::atomic<VoiceHooks*> hooks_{nullptr};
    std::atomic<PlayoutTap*> tap_{nullptr};
};
