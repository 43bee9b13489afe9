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

constexpr uint32_t kBytesPerMs = PulsePlayout::kBlockBytes / 10;

pa_cvolume streamVolume(uint32_t volume) {
    pa_cvolume cv;
    const auto level = static_cast<pa_volume_t>(static_cast<uint64_t>(volume) * PA_VOLUME_NORM /
                                                PulsePlayout::kMaxVolume);
    pa_cvolume_set(&cv, PulsePlayout::kChannels, level);
    return cv;
}

}  // namespace

pa_buffer_attr playoutBufferAttr(uint32_t targetMs) {
    pa_buffer_attr attr{};
    attr.tlength = targetMs * kBytesPerMs;
    attr.minreq = attr.tlength / 2;
    attr.prebuf = attr.tlength - attr.minreq;
    attr.maxlength = attr.tlength;
    attr.fragsize = static_cast<uint32_t>(-1);
    return attr;
}

PulsePlayout::PulsePlayout(PulseMainLoop& loop, BlockSource source)
    : PulseStream(loop, "pulse_playout"),
      source_(std::move(source)),
      ready_(kMaxBlocks * kBlockValues) {}

PulsePlayout::~PulsePlayout() {
    stop();
}

bool PulsePlayout::open(const std::string& sink) {
    targetMs_ = kStartTargetMs;
    delayMs_ = 0;
    underflows_ = 0;
    owed_ = 0;
    {
        std::lock_guard<std::mutex> lock(readyMutex_);
        readyHead_ = 0;
        readyCount_ = 0;
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
    return PulseStream::open(spec, [this, &sink](pa_stream* stream) {
        const pa_buffer_attr attr = playoutBufferAttr(targetMs_);
        const pa_cvolume cv = streamVolume(volume_);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING);
        return pa_stream_connect_playback(stream, sink.empty() ? nullptr : sink.c_str(), &attr,
                                          flags, &cv, nullptr);
    });
}

bool PulsePlayout::start() {
    return startWorker();
}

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
    pa_stream_set_write_callback(
        stream,
        [](pa_stream* stream, size_t, void* self) {
            static_cast<PulsePlayout*>(self)->writeReadyLocked(stream);
        },
        this);
    pa_stream_set_underflow_callback(
        stream, [](pa_stream*, void* self) { static_cast<PulsePlayout*>(self)->onUnderflowLocked(); },
        this);
}

void PulsePlayout::onUnderflowLocked() {
    ++underflows_;
    const uint32_t target = std::min(targetMs_.load() + kTargetStepMs, kMaxTargetMs);
    if (target != targetMs_.load() && stream_) {
        targetMs_ = target;
        const pa_buffer_attr attr = playoutBufferAttr(target);
        if (pa_operation* op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) {
            pa_operation_unref(op);
        }
        LOG(2) << name_ << ": underflow, target latency raised to " << target << " ms";
    }
    wake();
}

size_t PulsePlayout::leadBlocks() const {
    return std::max<size_t>(1, playoutBufferAttr(targetMs_).minreq / kBlockBytes);
}

void PulsePlayout::writeReadyLocked(pa_stream* stream) {
    size_t writable = pa_stream_writable_size(stream);
    if (writable == static_cast<size_t>(-1)) {
        return;
    }
    size_t stillReady = 0;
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
        stillReady = readyCount_;
    }
    owed_ = writable >= kBlockBytes ? writable : 0;
    refreshTimingLocked(stream);
    // A block asked for now waits for the blocks still ready and for the
    // next request (a lead's worth), then for what the stream holds.
    uint64_t latencyUs = 0;
    if (latencyUsLocked(stream, &latencyUs)) {
        delayMs_ = static_cast<uint32_t>(latencyUs / 1000 + (stillReady + leadBlocks()) * 10);
    }
    wake();
}

bool PulsePlayout::serve() {
    if (!streamGood()) {
        PulseMainLoop::Lock lock(loop_);
        return aliveLocked();  // logs the end
    }
    // Prepare the next request's blocks, and what the stream is owed, with
    // no lock held while the source runs.
    const size_t wanted =
        std::min(kMaxBlocks, leadBlocks() + owed_.load() / kBlockBytes);
    for (;;) {
        size_t slot = 0;
        {
            std::lock_guard<std::mutex> lock(readyMutex_);
            if (readyCount_ >= wanted || quitting()) {
                break;
            }
            slot = (readyHead_ + readyCount_) % kMaxBlocks;
        }
        int16_t* block = ready_.data() + slot * kBlockValues;
        std::memset(block, 0, kBlockBytes);
        source_(block);
        std::lock_guard<std::mutex> lock(readyMutex_);
        ++readyCount_;
    }
    if (owed_.load() < kBlockBytes) {
        return true;
    }
    // A request found nothing ready: answer it here.
    PulseMainLoop::Lock lock(loop_);
    if (!aliveLocked()) {
        return false;
    }
    writeReadyLocked(stream_);
    return true;
}
