#pragma once

// Decides what the speaker plays and drives the one talk spurt the client
// sends. All decisions run in cycles on the worker "player_scheduler": it
// sleeps until woken (or at most 500 ms), then runs the record part, the
// play part and the record-mode part, in that order. Other threads only
// change the scheduler's state and wake the worker.
//
// Locks, outermost first: the session map's lock, then the state lock here,
// then the endpoints', the queues' and the audio device manager's. Sources
// are called with the state lock held and must wake the scheduler only with
// notify(), never through another of its operations.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "voice/stream_source.h"

class RecordModeControl;
class VoiceHooks;

class StreamPlayScheduler {
public:
    static constexpr int kIdleWaitMs = 500;
    static constexpr int64_t kTalkbackTimeoutMs = 30000;

    // The process-wide scheduler over the audio device manager; created on
    // first use, never destroyed.
    static StreamPlayScheduler* instance();

    // A scheduler of its own: the record mode and the talk-back idle time go
    // to device; without a wake-up a cycle runs every idleWaitMs.
    explicit StreamPlayScheduler(RecordModeControl& device, int idleWaitMs = kIdleWaitMs);
    // Stops the worker, then ends and deletes every source it owns.
    ~StreamPlayScheduler();

    StreamPlayScheduler(const StreamPlayScheduler&) = delete;
    StreamPlayScheduler& operator=(const StreamPlayScheduler&) = delete;

    // Starts the worker once; hooks (may be null) serve the talk-back
    // time-out. Later calls return true and change nothing.
    bool start(VoiceHooks* hooks);
    // Stops and joins the worker. Not from the worker itself.
    void stop();
    // The hooks given to start; null before.
    VoiceHooks* hooks() const { return hooks_.load(std::memory_order_acquire); }

    // Takes a play source when its prepare() succeeds: the scheduler then
    // owns it. On false the caller keeps it and deletes it. A preempting
    // source stops the current track and starts in the next cycle.
    bool delegateIncoming(StreamPlaySource* source, bool preempt);
    // Owns source from now on; it is prepared and started by the next cycle.
    // A pending source not yet taken is deleted unsent; a current one is
    // stopped, ended (when its start packets went out) and deleted.
    void setRecordSource(StreamRecordSource* source);
    // Only sources tagged with id may play; the record mode follows.
    void setEngross(int32_t id);
    void clearEngross();
    // Ends the talk spurt: a pending source is deleted unsent, a current one
    // stops capture now and sends its end packets in the next cycle.
    void stopRecord();
    // Ends the talk spurt as stopRecord does when it goes out through
    // endpoint (its session is gone); another is left alone.
    void stopRecordThrough(const UdpEndPoint* endpoint);
    // The current track runs out: SPS_NO_MORE.
    void stopPlay();
    // Wakes the worker. A wake-up during a cycle is kept: the next cycle
    // starts as soon as the current one ends.
    void notify();

private:
    void run();
    void runCycle();
    void recordPart();
    void playPart();
    void recordModePart(int32_t engrossId);
    bool maybe_preemption();
    void _maybe_start_track();
    // Stops a replaced record source, sends its end packets when its start
    // packets went out, and deletes it.
    static void retireRecordSource(StreamRecordSource* source);

    RecordModeControl& device_;
    const int idleWaitMs_;

    StreamRecordSource* pendingRecord_ = nullptr;
    StreamRecordSource* currentRecord_ = nullptr;
    std::list<StreamPlaySource*> playList_;
    StreamPlaySource* currentTrack_ = nullptr;
    StreamPlaySource* preemptingTrack_ = nullptr;
    std::atomic<bool> running_{false};
    std::mutex stateLock_;

    // The worker waits on wakeup_ with cycleLock_; wakePending_ keeps a
    // wake-up that came while no wait was in progress.
    std::mutex cycleLock_;
    std::condition_variable wakeup_;
    bool wakePending_ = false;

    std::thread worker_;
    int32_t engrossId_ = 0;
    // The worker's own: the engross id at its last record-mode part.
    int32_t lastSeenEngrossId_ = 0;
    std::atomic<VoiceHooks*> hooks_{nullptr};
};
