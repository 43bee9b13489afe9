/*
 * Feeds one PulseAudio playback stream from a block source through a ring of prepared 10 ms
 * blocks. The playout thread (serve) renders blocks into the ring on a beat that each write
 * request sets. The write callback (writeReadyLocked) copies ready blocks into the stream and
 * leaves any shortfall in owed_, which the playout thread renders and writes itself. The ring is
 * shared under readyMutex_. Underflows and calm stretches move the policy's target, and
 * applyTargetLocked turns that target into new buffer attributes.
 */
#include "media/device/pulse_playout.h"

#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/stream.h>
#include <pulse/volume.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logger.h"
#include "media/device/pulse_main_loop.h"

namespace {

// A 10 ms block is 480 frames of two 16-bit samples, 1920 bytes, so this is 192.
constexpr uint32_t kBytesPerMs = PulsePlayout::kBlockBytes / 10;
constexpr auto kBlockTime = std::chrono::milliseconds(10);

// Maps the 0-255 scale linearly onto libpulse volume, with the same level on both channels: 255
// gives PA_VOLUME_NORM and 0 gives 0.
pa_cvolume streamVolume(uint32_t volume) {
    pa_cvolume cv;
    const auto level = static_cast<pa_volume_t>(static_cast<uint64_t>(volume) * PA_VOLUME_NORM /
                                                PulsePlayout::kMaxVolume);
    pa_cvolume_set(&cv, PulsePlayout::kChannels, level);
    return cv;
}

}  // namespace

// Example with targetMs 40: tlength is 7680 bytes and minreq is 3840 (20 ms requests). Playback
// starts once 3840 bytes are queued, and the queue never holds more than the target. fragsize
// applies only to recording, and -1 leaves it to the server.
pa_buffer_attr playoutBufferAttr(uint32_t targetMs) {
    pa_buffer_attr attr{};
    attr.tlength = targetMs * kBytesPerMs;
    attr.minreq = attr.tlength / 2;
    attr.prebuf = attr.tlength - attr.minreq;
    attr.maxlength = attr.tlength;
    attr.fragsize = static_cast<uint32_t>(-1);
    return attr;
}

// A block is asked for kRenderLead before the stream plays through the block in front of it, so 7
// ms of its wait would pass in the stream anyway. Example: 45000 us gives (45000 - 7000) / 1000 =
// 38 ms. Anything under 7000 us clamps to 0 instead of wrapping.
uint32_t playoutDelayMs(uint64_t streamLatencyUs) {
    const auto unqueued = std::chrono::duration_cast<std::chrono::microseconds>(
        kBlockTime - PulsePlayout::kRenderLead);
    return static_cast<uint32_t>(
        (streamLatencyUs - std::min<uint64_t>(streamLatencyUs, unqueued.count())) / 1000);
}

PulsePlayout::PulsePlayout(PulseMainLoop& loop, BlockSource source, PlayoutLatencyPolicy policy)
    : PulseStream(loop, "pulse_playout"),
      source_(std::move(source)),
      policy_(policy),
      ready_(kMaxBlocks * kBlockValues) {
    policy_.reset(Clock::now());
    targetMs_ = policy_.targetMs();
}

PulsePlayout::~PulsePlayout() {
    stop();
}

// Clears the state of any earlier stream. With due_ at max, the worker waits for a wake-up until
// the first request sets a beat.
bool PulsePlayout::open(const std::string& sink) {
    delayMs_ = 0;
    underflows_ = 0;
    owed_ = 0;
    requestAt_ = 0;
    pacedFor_ = 0;
    due_ = Clock::time_point::max();
    {
        std::lock_guard<std::mutex> lock(readyMutex_);
        readyHead_ = 0;
        readyCount_ = 0;
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
    return PulseStream::open(spec, [this, &sink](pa_stream* stream) {
        policy_.reset(Clock::now());
        targetMs_ = policy_.targetMs();
        const pa_buffer_attr attr = playoutBufferAttr(targetMs_);
        const pa_cvolume cv = streamVolume(volume_);
        // Corked, so no request comes before start uncorks it. ADJUST_LATENCY sizes the server's
        // buffering to tlength. INTERPOLATE_TIMING lets pa_stream_get_latency estimate between the
        // updates that refreshTimingLocked asks for.
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING);
        return pa_stream_connect_playback(stream, sink.empty() ? nullptr : sink.c_str(), &attr,
                                          flags, &cv, nullptr);
    });
}

bool PulsePlayout::start() {
    return startWorker();
}

// The volume is stored first, so a later open uses it even when this call returns false.
bool PulsePlayout::setVolume(uint32_t volume) {
    if (volume > kMaxVolume) {
        return false;
    }
    volume_ = volume;
    if (!initialized()) {
        return true;
    }
    PulseMainLoop::Lock lock(loop_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        return false;
    }
    const pa_cvolume cv = streamVolume(volume);
    return loop_.finishLocked(pa_context_set_sink_input_volume(
        loop_.contextLocked(), pa_stream_get_index(stream_), &cv,
        [](pa_context*, int, void* loop) { static_cast<PulseMainLoop*>(loop)->signal(); },
        &loop_));
}

void PulsePlayout::installCallbacksLocked(pa_stream* stream, bool install) {
    if (!install) {
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream, nullptr, nullptr);
        return;
    }
    // Capture-less lambdas convert to libpulse's C callbacks, with the object passed as userdata.
    // close removes them before the object can go away.
    pa_stream_set_write_callback(
        stream,
        [](pa_stream* stream, size_t, void* self) {
            static_cast<PulsePlayout*>(self)->writeReadyLocked(stream);
        },
        this);
    pa_stream_set_underflow_callback(
        stream,
        [](pa_stream* stream, void* self) {
            static_cast<PulsePlayout*>(self)->onUnderflowLocked(stream);
        },
        this);
}

void PulsePlayout::onUnderflowLocked(pa_stream* stream) {
    ++underflows_;
    const auto change = policy_.onUnderflow(Clock::now());
    if (change != PlayoutLatencyPolicy::Change::kNone) {
        applyTargetLocked(stream);
        const uint32_t target = policy_.targetMs();
        if (change == PlayoutLatencyPolicy::Change::kRaisedAfterFailedStepDown) {
            // The target was raised one step above the level that failed, so one step back is that
            // level.
            const uint32_t failed = target - policy_.stepMs;
            LOG(2) << name_ << ": underflow soon after the step down to " << failed
                   << " ms, target latency raised to " << target << " ms; " << failed
                   << " ms is tried again after " << policy_.calmBefore(failed).count()
                   << " ms without one";
        } else {
            LOG(2) << name_ << ": underflow, target latency raised to " << target << " ms";
        }
    }
    wake();
}

void PulsePlayout::applyTargetLocked(pa_stream* stream) {
    targetMs_ = policy_.targetMs();
    const pa_buffer_attr attr = playoutBufferAttr(targetMs_);
    // Released without waiting, because this also runs inside libpulse callbacks. The new length
    // applies when the server handles it.
    if (pa_operation* op = pa_stream_set_buffer_attr(stream, &attr, nullptr, nullptr)) {
        pa_operation_unref(op);
    }
}

void PulsePlayout::lowerTargetWhenCalmLocked(pa_stream* stream, Clock::time_point now) {
    if (policy_.onCalmCheck(now) == PlayoutLatencyPolicy::Change::kNone) {
        return;
    }
    applyTargetLocked(stream);
    const uint32_t lower = policy_.targetMs();
    LOG(1) << name_ << ": no underflow for " << policy_.calmBefore(lower).count()
           << " ms, target latency lowered to " << lower << " ms";
}

uint32_t PulsePlayout::streamTargetMs() {
    PulseMainLoop::Lock lock(loop_);
    if (!stream_) {
        return 0;
    }
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    return attr ? static_cast<uint32_t>(attr->tlength / kBytesPerMs) : 0;
}

// One request is minreq in whole blocks. A 40 ms target has minreq 3840, which is 2 blocks. A 10
// ms target has 960, which rounds to 0 and is raised to 1.
size_t PulsePlayout::leadBlocks() const {
    return std::max<size_t>(1, playoutBufferAttr(targetMs_).minreq / kBlockBytes);
}

size_t PulsePlayout::readyCount() {
    std::lock_guard<std::mutex> lock(readyMutex_);
    return readyCount_;
}

void PulsePlayout::writeReadyLocked(pa_stream* stream) {
    size_t writable = pa_stream_writable_size(stream);
    // libpulse's error result.
    if (writable == static_cast<size_t>(-1)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(readyMutex_);
        while (writable >= kBlockBytes && readyCount_ > 0) {
            if (pa_stream_write(stream, ready_.data() + readyHead_ * kBlockValues, kBlockBytes,
                                nullptr, 0, PA_SEEK_RELATIVE) < 0) {
                LOG(3) << name_ << ": write failed";
                break;
            }
            readyHead_ = (readyHead_ + 1) % kMaxBlocks;
            --readyCount_;
            writable -= kBlockBytes;
        }
    }
    // Space of at least one block that the ring could not fill goes to the playout thread. After a
    // write failure, this includes the failed block's space.
    owed_ = writable >= kBlockBytes ? writable : 0;
    const Clock::time_point now = Clock::now();
    // Stored as a raw count so it fits an atomic. serve rebuilds the time point from it and reads
    // 0 as no request yet.
    requestAt_ = now.time_since_epoch().count();
    refreshTimingLocked(stream);
    // Every block waits as long from its callback to the sink (see the
    // pacing in serve): the stream's latency now that it is topped up, less
    // the block it plays through before the next one is asked for.
    uint64_t latencyUs = 0;
    if (latencyUsLocked(stream, &latencyUs)) {
        delayMs_ = playoutDelayMs(latencyUs);
    }
    lowerTargetWhenCalmLocked(stream, now);
    // The playout thread keeps its own beat; it is woken only for what the
    // stream wants now.
    if (owed_.load() >= kBlockBytes) {
        wake();
    }
}

// Runs on the playout thread only. The slot after the last ready block is zeroed before the source
// fills it, as BlockSource promises.
void PulsePlayout::renderOne() {
    size_t slot = 0;
    {
        std::lock_guard<std::mutex> lock(readyMutex_);
        slot = (readyHead_ + readyCount_) % kMaxBlocks;
    }
    // Nobody reads the slot before it is counted: no lock while the source
    // runs.
    int16_t* block = ready_.data() + slot * kBlockValues;
    std::memset(block, 0, kBlockBytes);
    source_(block);
    std::lock_guard<std::mutex> lock(readyMutex_);
    ++readyCount_;
}

bool PulsePlayout::serve() {
    if (!streamGood()) {
        PulseMainLoop::Lock lock(loop_);
        return aliveLocked();  // logs the end
    }
    // A request that found too few blocks ready: its blocks now, written
    // here.
    if (owed_.load() >= kBlockBytes) {
        // Capped at the ring size, so rendering stops at kMaxBlocks ready blocks however much is
        // owed.
        const size_t owed = std::min(kMaxBlocks, owed_.load() / kBlockBytes);
        while (readyCount() < owed && !quitting()) {
            renderOne();
        }
        PulseMainLoop::Lock lock(loop_);
        if (!aliveLocked()) {
            return false;
        }
        writeReadyLocked(stream_);
    }
    // The next request's blocks, one every 10 ms from the last request on,
    // each a little before the stream would play through the one before.
    // The thread keeps that beat by itself (one wake-up a block), and falls
    // in with each request it finds.
    const Clock::rep request = requestAt_.load();
    // A new request restarts the beat: its first block is due 10 - 3 = 7 ms after the request.
    // Example: a request at t gives t+7, t+17, t+27.
    if (request != pacedFor_) {
        pacedFor_ = request;
        nextBlockAt_ = Clock::time_point(Clock::duration(request)) + kBlockTime - kRenderLead;
    }
    if (pacedFor_ == 0) {
        return true;  // no request yet
    }
    const size_t lead = leadBlocks();
    size_t ready = readyCount();
    const Clock::time_point now = Clock::now();
    // A late thread passes every missed due time but renders only up to lead blocks, so blocks
    // never pile up beyond one request's worth.
    while (nextBlockAt_ <= now && !quitting()) {
        if (ready < lead) {
            renderOne();
            ++ready;
        }
        nextBlockAt_ += kBlockTime;
    }
    // waitForWork sleeps until this, so the thread wakes once per block.
    due_ = nextBlockAt_;
    return true;
}

PulsePlayout::Clock::time_point PulsePlayout::dueAt() const {
    return due_;
}
