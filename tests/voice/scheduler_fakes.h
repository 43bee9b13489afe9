#pragma once

// Small fake play and record sources, a fake device manager side and fake
// upward hooks for driving a StreamPlayScheduler in tests and benchmarks.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/event_log.h"
#include "voice/record_mode_control.h"
#include "voice/stream_source.h"
#include "voice/voice_hooks.h"

namespace voice_test {

using namespace std::chrono_literals;

// What the sources were asked to do, in order, from any thread.
using Journal = EventLog;

// Holds a thread at a point until the test lets it go.
class Gate {
public:
    // The next pass() blocks until open().
    void arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        entered_ = false;
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!armed_) {
            return;
        }
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !armed_; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool entered_ = false;
};

// A play source that plays as long as it is told; it is finished once
// stopped or run out, or when done is set.
class FakePlaySource : public StreamPlaySource {
public:
    FakePlaySource(Journal& journal, std::string name, int32_t tag = 0)
        : journal_(journal), name_(std::move(name)) {
        engrossTag = tag;
    }
    ~FakePlaySource() override { journal_.add("deleted:" + name_); }

    bool prepare() override { return prepareOk.load(); }
    bool startTrack() override {
        if (!startOk.load() || state_.load() != SPS_WAITING) {
            journal_.add("startFailed:" + name_);
            return false;
        }
        state_.store(SPS_PLAYING);
        journal_.add("start:" + name_);
        return true;
    }
    void stopTrack() override {
        state_.store(SPS_PLAYED);
        journal_.add("stop:" + name_);
    }
    void dispose() override { journal_.add("dispose:" + name_); }
    bool isReady() override { return true; }
    bool isReadyForDestroy() override {
        gate.pass();
        const int32_t s = state_.load();
        return done.load() || s == SPS_NO_MORE || s == SPS_PLAYED;
    }
    int32_t state() override { return state_.load(); }
    void setState(int32_t state) override { state_.store(state); }

    // Its data ran out: finished, and the scheduler is woken as a real
    // source does.
    void finish() {
        done.store(true);
        if (wake) {
            wake();
        }
    }

    std::atomic<bool> prepareOk{true};
    std::atomic<bool> startOk{true};
    std::atomic<bool> done{false};
    std::function<void()> wake;
    Gate gate;

private:
    Journal& journal_;
    std::string name_;
    std::atomic<int32_t> state_{SPS_WAITING};
};

// A talk spurt: "prepare" stands for the start packets, "dispose" for the
// end packets, which also close its queue.
class FakeRecordSource : public StreamRecordSource {
public:
    FakeRecordSource(Journal& journal, std::string name)
        : journal_(journal), name_(std::move(name)) {}
    ~FakeRecordSource() override { journal_.add("deleted:" + name_); }

    void srsPrepare() override {
        state_.store(SRS_WAITING);
        journal_.add("prepare:" + name_);
    }
    void srsStartRecord() override {
        if (!startOk.load()) {
            journal_.add("startFailed:" + name_);
            return;
        }
        state_.store(SRS_RECORING);
        journal_.add("start:" + name_);
    }
    void srsStopRecord() override {
        state_.store(SRS_STOPING);
        journal_.add("stop:" + name_);
    }
    bool srsIsClosed() override { return closed_.load(); }
    bool srsIsStopping() override { return state_.load() == SRS_STOPING; }
    void srsDispose() override {
        state_.store(SRS_STOPED);
        closed_.store(true);
        journal_.add("dispose:" + name_);
        // A closing queue wakes the scheduler, which then deletes the source.
        if (wake) {
            wake();
        }
    }
    int32_t srsState() override {
        if (onState) {
            onState();
        }
        return state_.load();
    }
    bool srsSendsThrough(const UdpEndPoint* endpoint) const override {
        return endpoint != nullptr && endpoint == through;
    }
    const UdpEndPoint* through = nullptr;

    std::atomic<bool> startOk{true};
    std::function<void()> wake;
    // Called at the top of every cycle that has this source as its current
    // record source (benchmarks time cycle starts with it).
    std::function<void()> onState;

private:
    Journal& journal_;
    std::string name_;
    std::atomic<int32_t> state_{SRS_INITIALED};
    std::atomic<bool> closed_{false};
};

// The device manager's side of the cycle: counts completed cycles (each ends
// in exactly one of the two calls, except a talk-back time-out, which makes
// both), keeps the record modes it was given and reports an injected
// talk-back idle time, which, as with a real recorder, is 0 outside record
// mode 1.
class FakeRecordMode : public RecordModeControl {
public:
    void setRecordMode(bool on) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            modes_.push_back(on);
        }
        mode_.store(on);
        cycles_.fetch_add(1);
    }
    int64_t talkbackIdleMs() override {
        gate.pass();
        cycles_.fetch_add(1);
        return mode_.load() ? idleMs.load() : 0;
    }
    std::vector<bool> modes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return modes_;
    }
    uint64_t cycles() const { return cycles_.load(); }

    std::atomic<int64_t> idleMs{0};
    // Holds the worker in its record-mode part, outside the state lock.
    Gate gate;

private:
    mutable std::mutex mutex_;
    std::vector<bool> modes_;
    std::atomic<bool> mode_{false};
    std::atomic<uint64_t> cycles_{0};
};

// The client's side of the upward calls.
class FakeHooks : public VoiceHooks {
public:
    explicit FakeHooks(Journal& journal) : journal_(journal) {}
    void setSpeaker(int id, int state) override {
        journal_.add("speaker:" + std::to_string(id) + "," + std::to_string(state));
    }
    void setSpeakState(int state) override { journal_.add("speakState:" + std::to_string(state)); }
    void recordOut() override {
        journal_.add("recordOut");
        if (onRecordOut) {
            onRecordOut();
        }
    }
    void hang(int a, int b) override {
        journal_.add("hang:" + std::to_string(a) + "," + std::to_string(b));
    }
    void hangupState() override { journal_.add("hangupState"); }
    uint32_t ownUin() override { return uin.load(); }

    std::function<void()> onRecordOut;
    std::atomic<uint32_t> uin{0};

private:
    Journal& journal_;
};

}  // namespace voice_test
