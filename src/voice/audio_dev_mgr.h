#pragma once

// The one way from the voice engine to the sound card. It owns the audio
// device and the speech-processing filter and lends the device to at most one
// player (a PCMFeeder, pulled by the render thread every 10 ms through a
// playout ring) and one recorder (a PCMConsumer, pushed every captured 10 ms
// block by the capture thread). The record mode (0 or 1) decides whether the
// microphone passes the echo canceller, which then hears what is played.
//
// Nothing here waits on the sound server: the device's starts and stops are
// carried out by a DeviceKeeper on a thread of its own, so the play
// scheduler (which calls in under its state lock), "event_loop" and the GUI
// thread go on while the server hangs. A player whose playout the device
// has not asked for audio for a while (PlayoutStall) is stalled: its source
// ends rather than hold the playout, and the heard spurt's receive slot, for
// good. Until the device asks for audio again no heard spurt is raised, and
// playout is kept wanted, so that it is started again should it have ended.
//
// One manager serves the process, created on first use and never destroyed;
// tests build their own (one at a time: the device is the process's).
//
// Locks: the manager's mutex guards the player, the held flag and the ring;
// the consumer has a lock of its own that the capture thread holds while it
// delivers a block. Both come after the play scheduler's state lock, and
// the keeper's lock after the manager's mutex. The manager never calls into
// the scheduler.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/byte_ring_buffer.h"
#include "media/base/audio_frame.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "voice/device_control.h"
#include "voice/pcm_io.h"
#include "voice/playout_stall.h"
#include "voice/record_mode_control.h"

class AudioDevice;
class AudioProcessingFilter;
class DeviceKeeper;
class KeptDevice;
class TalkbackRecord;
class VoiceHooks;

// How long a new player's first audio waits in the playout ring before it is
// played: room for the player's next packets to come a little late without
// the ring running dry inside the first words.
//
// Each player's audio tells how much it would have needed: how much later
// than the first its latest packet came, counted from what was left in the
// ring when each new packet's audio arrived (an early one finds the ring
// fuller) or from how long the ring ran dry before it came (a gap shorter
// than 10 blocks is a late packet; a longer one a lost packet, after which
// the audio is counted afresh). The allowance is the most that the last
// recentPlayers players needed, rounded up to the device's 10 ms block,
// between floorMs and maxMs: one late packet lifts it for the next few
// players only, and a link that is late every time keeps what it needs.
struct PlayoutAllowance {
    // Before any player was measured.
    int32_t startMs = 20;
    int32_t floorMs = 10;
    int32_t maxMs = 100;
    int32_t recentPlayers = 3;

    // A player's audio plays the moment it is there.
    static constexpr PlayoutAllowance none() { return {0, 0, 0, 1}; }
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
    // Stops the keeper and the device (only tests destroy a manager), then
    // deletes the talk-back recorder, the ring, the device and the filter.
    ~AudioDevMgr() override;

    AudioDevMgr(const AudioDevMgr&) = delete;
    AudioDevMgr& operator=(const AudioDevMgr&) = delete;

    // Where the speak state goes when playout stops; set once by the client's
    // side before the scheduler starts. Null: not reported.
    void setHooks(VoiceHooks* hooks) { hooks_.store(hooks, std::memory_order_release); }

    // Player: aquirePlayer (refused while held), startPlay, the render thread
    // pulls, stopPlay (player gone, still held), releasePlayer. startPlay
    // only asks the keeper: playout is started, and started again when it
    // ends, while a player holds it.
    bool aquirePlayer(PCMFeeder* player) override;
    void releasePlayer() override;
    void startPlay() override;
    bool playerStalled() override;
    bool deviceStalled() override;
    void stopPlay() override;
    // Whether the device plays now.
    bool playoutRunning();

    // Recorder: setComsumer, startRecord, blocks reach the consumer,
    // stopRecord. Once stopRecord returns no block reaches the old consumer.
    // The device's capture follows on the keeper's thread: started while
    // recording, stopped after.
    void setComsumer(PCMConsumer* consumer) override;
    bool startRecord() override;
    void stopRecord() override;
    DeviceKeeper& keeperForTest() { return *keeper_; }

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
    // The ring's fill before and after the feed goes to levels.
    bool pullBlock(uint8_t* block, uint64_t levels[2]);
    // Whether the player's audio plays now: its first audio has waited the
    // allowance. Notes what the player needed: before is what the ring held
    // when it was fed, arrived whether new audio came. Lock held.
    bool playsNowLocked(uint64_t before, bool arrived);
    // A player ends: what it needed joins the recent players'. Lock held.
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
    std::unique_ptr<KeptDevice> kept_;
    std::unique_ptr<DeviceKeeper> keeper_;
    std::unique_ptr<ByteRingBuffer> ring_;
    // The allowance and the current player's way through it (lock_): what
    // the recent players needed, the blocks its first audio has waited,
    // whether it plays, the blocks of a gap it is in, how long its audio has
    // waited in all (its first wait and the late gaps since), and the most
    // it needed (-1: nothing came after its first audio).
    const PlayoutAllowance allowance_;
    std::atomic<int32_t> allowanceMs_;
    std::deque<int32_t> recentNeeds_;
    int32_t heldBlocks_ = 0;
    bool playing_ = false;
    int32_t gapBlocks_ = 0;
    int32_t waitedMs_ = 0;
    int32_t neededMs_ = -1;
    // When the player was taken, when the device last asked for audio and
    // how its starts went; and whether a stall was judged that the device
    // has not ended yet by asking again (logged once, however many players
    // stall; cleared under lock_).
    PlayoutStall stall_;
    std::atomic<bool> stalled_{false};
    std::atomic<int32_t> recordMode_{0};
    // Empty but in tests (see the hooks above).
    std::unique_ptr<TalkbackRecord> talkback_;
    std::atomic<VoiceHooks*> hooks_{nullptr};
    std::atomic<PlayoutTap*> tap_{nullptr};
};
