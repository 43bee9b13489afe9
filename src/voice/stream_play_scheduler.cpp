/*
 * Runs the scheduler's worker loop and the operations other threads call to change what is played
 * and recorded. Each public operation takes stateLock_, edits the pending record source, the play
 * list, the preempting track or the engross id, and calls notify. The woken worker runs recordPart
 * and playPart, each under its own hold of stateLock_, then recordModePart with no lock. Play
 * sources become currentTrack_ through maybe_preemption or _maybe_start_track, and each finished
 * one is stopped, disposed and deleted within the cycle that finds it.
 */
#include "voice/stream_play_scheduler.h"

#include <chrono>
#include <system_error>

#include "base/logger.h"
#include "base/utils.h"
#include "voice/record_mode_control.h"
#include "voice/voice_hooks.h"

StreamPlayScheduler::StreamPlayScheduler(RecordModeControl& device, int idleWaitMs)
    : device_(device), idleWaitMs_(idleWaitMs) {}

StreamPlayScheduler::~StreamPlayScheduler() {
    // The worker is joined first, so no cycle touches the sources while they are deleted below.
    stop();
    std::lock_guard<std::mutex> lock(stateLock_);
    if (currentTrack_) {
        currentTrack_->stopTrack();
        currentTrack_ = nullptr;
    }
    preemptingTrack_ = nullptr;
    for (StreamPlaySource* source : playList_) {
        source->dispose();
        delete source;
    }
    playList_.clear();
    delete pendingRecord_;
    pendingRecord_ = nullptr;
    if (currentRecord_) {
        retireRecordSource(currentRecord_);
        currentRecord_ = nullptr;
    }
}

bool StreamPlayScheduler::start(VoiceHooks* hooks) {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) {
        return true;
    }
    hooks_.store(hooks, std::memory_order_release);
    try {
        worker_ = std::thread(&StreamPlayScheduler::run, this);
    } catch (const std::system_error&) {
        // Resetting running_ lets a later start try again; the thread error still reaches the
        // caller.
        running_.store(false);
        throw;
    }
    return true;
}

void StreamPlayScheduler::stop() {
    // running_ is cleared before notify, so the woken worker sees it and returns instead of
    // running another cycle.
    running_.store(false);
    notify();
    if (worker_.joinable()) {
        worker_.join();
    }
}

bool StreamPlayScheduler::delegateIncoming(StreamPlaySource* source, bool preempt) {
    if (source == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(stateLock_);
    LOG(1) << "StreamPlayScheduler delegate incomging";
    // prepare runs under the state lock; a refused source is neither listed nor owned.
    if (!source->prepare()) {
        return false;
    }
    if (preempt) {
        // A second preempting call before the next cycle replaces this one as preempter; the
        // earlier source stays listed as an ordinary one.
        preemptingTrack_ = source;
    }
    playList_.push_back(source);
    notify();
    return true;
}

void StreamPlayScheduler::setRecordSource(StreamRecordSource* source) {
    std::lock_guard<std::mutex> lock(stateLock_);
    // Never prepared: nothing of it was sent.
    delete pendingRecord_;
    pendingRecord_ = source;
    notify();
}

void StreamPlayScheduler::setEngross(int32_t id) {
    std::lock_guard<std::mutex> lock(stateLock_);
    engrossId_ = id;
    notify();
}

void StreamPlayScheduler::clearEngross() {
    setEngross(0);
}

void StreamPlayScheduler::stopRecord() {
    std::lock_guard<std::mutex> lock(stateLock_);
    delete pendingRecord_;
    pendingRecord_ = nullptr;
    if (currentRecord_) {
        // Only capture stops here; recordPart later sends the end packets when it sees
        // SRS_STOPING, and deletes the source once it is closed.
        currentRecord_->srsStopRecord();
        notify();
    }
}

void StreamPlayScheduler::stopRecordThrough(const UdpEndPoint* endpoint) {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (pendingRecord_ && pendingRecord_->srsSendsThrough(endpoint)) {
        delete pendingRecord_;
        pendingRecord_ = nullptr;
    }
    if (currentRecord_ && currentRecord_->srsSendsThrough(endpoint)) {
        currentRecord_->srsStopRecord();
        notify();
    }
}

void StreamPlayScheduler::stopPlay() {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (currentTrack_) {
        currentTrack_->setState(SPS_NO_MORE);
        notify();
    }
}

void StreamPlayScheduler::notify() {
    {
        std::lock_guard<std::mutex> lock(cycleLock_);
        // The flag is set under cycleLock_, so a wake-up that comes between the worker's predicate
        // check and its wait is not lost.
        wakePending_ = true;
    }
    wakeup_.notify_one();
}

void StreamPlayScheduler::run() {
    setThreadName("player_scheduler");
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(cycleLock_);
            // Returns on a wake-up, on stop, or after idleWaitMs (500 ms by default), so a cycle
            // also runs on the timer alone.
            wakeup_.wait_for(lock, std::chrono::milliseconds(idleWaitMs_),
                             [this] { return wakePending_ || !running_.load(); });
            wakePending_ = false;
            if (!running_.load()) {
                return;
            }
        }
        runCycle();
    }
}

void StreamPlayScheduler::runCycle() {
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        recordPart();
    }
    int32_t engrossId = 0;
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        playPart();
        engrossId = engrossId_;
    }
    // Uses the engross id copied under the lock, because recordModePart may call the hooks with no
    // scheduler lock held.
    recordModePart(engrossId);
}

void StreamPlayScheduler::retireRecordSource(StreamRecordSource* source) {
    const int32_t state = source->srsState();
    // The state is read once before srsStopRecord, so a source that was recording still reaches
    // srsDispose; SRS_INITIALED and SRS_STOPED go straight to delete.
    if (state == SRS_WAITING || state == SRS_RECORING) {
        source->srsStopRecord();
    }
    // Listeners that got the start packets wait for the end packets before
    // they take the next spurt.
    if (state == SRS_WAITING || state == SRS_RECORING || state == SRS_STOPING) {
        source->srsDispose();
    }
    delete source;
}

void StreamPlayScheduler::recordPart() {
    // The old source is retired before the new one is prepared, so its end packets go out before
    // the new start packets.
    if (pendingRecord_) {
        if (currentRecord_) {
            LOG(1) << "replace record source, old source will be disposed";
            retireRecordSource(currentRecord_);
            currentRecord_ = nullptr;
        }
        LOG(1) << "replace record source, new source will be used";
        pendingRecord_->srsPrepare();
        currentRecord_ = pendingRecord_;
        pendingRecord_ = nullptr;
    }
    if (!currentRecord_) {
        return;
    }
    // One step per cycle: start while waiting, srsDispose once stopping, deletion once stopped and
    // closed; SRS_RECORING waits for stopRecord.
    switch (currentRecord_->srsState()) {
        case SRS_WAITING:
            // A failed start leaves it waiting; it is tried again next cycle.
            currentRecord_->srsStartRecord();
            break;
        case SRS_STOPING:
            if (currentRecord_->srsIsStopping()) {
                currentRecord_->srsDispose();
            }
            break;
        case SRS_STOPED:
            if (currentRecord_->srsIsClosed()) {
                delete currentRecord_;
                currentRecord_ = nullptr;
            }
            break;
        default:
            break;
    }
}

void StreamPlayScheduler::playPart() {
    if (currentTrack_) {
        // An engross id of 0 lets any track play; any other id stops a track whose engrossTag
        // differs.
        const bool engrossMismatch = engrossId_ != 0 && engrossId_ != currentTrack_->engrossTag;
        const bool preemption = preemptingTrack_ != nullptr;
        const bool finished = currentTrack_->isReadyForDestroy();
        if (engrossMismatch || preemption || finished) {
            LOG(1) << "stream track, is_engross:" << int(engrossMismatch)
                   << ", is_preemption:" << int(preemption)
                   << ", is_ready_for_destroy:" << int(finished);
            currentTrack_->stopTrack();
            currentTrack_ = nullptr;
        }
    }

    // Preemption runs before the ordinary start, so the preempting source gets the device freed
    // above; if its start fails, _maybe_start_track may still pick another source.
    maybe_preemption();
    _maybe_start_track();

    // Every finished source is removed here, including the current track, which is stopped before
    // dispose and delete.
    for (auto it = playList_.begin(); it != playList_.end();) {
        StreamPlaySource* source = *it;
        if (!source->isReadyForDestroy()) {
            ++it;
            continue;
        }
        if (source == currentTrack_) {
            source->stopTrack();
            currentTrack_ = nullptr;
        }
        source->dispose();
        it = playList_.erase(it);
        delete source;
    }
}

bool StreamPlayScheduler::maybe_preemption() {
    if (!preemptingTrack_) {
        return false;
    }
    LOG(1) << "StreamPlayScheduler::maybe_preemption()";
    StreamPlaySource* source = preemptingTrack_;
    // Cleared whether or not the start succeeds: a source that failed stays
    // in the list like any other.
    preemptingTrack_ = nullptr;
    if (!source->startTrack()) {
        return false;
    }
    currentTrack_ = source;
    return true;
}

void StreamPlayScheduler::_maybe_start_track() {
    if (currentTrack_) {
        return;
    }
    for (StreamPlaySource* source : playList_) {
        const int32_t state = source->state();
        // The first source that is waiting, ready and, under an engross id, tagged with it, and
        // that also starts, becomes the current track.
        if (state != SPS_WAITING || !source->isReady() ||
            (engrossId_ != 0 && source->engrossTag != engrossId_)) {
            LOG(1) << "StreamPlaySource not ready for play, state=" << spsStateName(state);
            continue;
        }
        if (source->startTrack()) {
            currentTrack_ = source;
            return;
        }
        LOG(3) << "StreamPlayScheduler::_maybe_start_track() start track failed !";
    }
}

void StreamPlayScheduler::recordModePart(int32_t engrossId) {
    // Example: 0 -> 7 turns it on; 7 -> 9 turns it off even though an id is still set, and 9
    // becomes the last seen id.
    if (engrossId != lastSeenEngrossId_) {
        // 0 -> id turns echo control on; id -> 0 and id -> another id off.
        const bool on = lastSeenEngrossId_ == 0;
        lastSeenEngrossId_ = engrossId;
        device_.setRecordMode(on);
        return;
    }
    // Checked only in cycles where the engross id did not change, so with no wake-ups the time-out
    // is noticed up to idleWaitMs late.
    if (device_.talkbackIdleMs() > kTalkbackTimeoutMs) {
        LOG(3) << "check talkback timeout,long time no update more than " << kTalkbackTimeoutMs
               << "ms";
        // Outside the state lock: leaving the talk ends in stopRecord.
        if (VoiceHooks* hooks = this->hooks()) {
            hooks->recordOut();
            hooks->hang(0, 0);
            hooks->hangupState();
        }
        device_.setRecordMode(false);
    }
}
