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
      buffer_(kMaxTargetMs * kBytesPerMs / sizeof(int16_t)) {}

PulsePlayout::~PulsePlayout() {
    stop();
}

bool PulsePlayout::open(const std::string& sink) {
    targetMs_ = kStartTargetMs;
    delayMs_ = 0;
    underflows_ = 0;
    writable_ = 0;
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
            static_cast<PulsePlayout*>(self)->noteWritableLocked(stream);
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

bool PulsePlayout::serve() {
    // What the server asked for last; a wake-up for anything else (a state
    // change, the idle time-out) only checks the stream.
    const size_t blocks =
        std::min(writable_.exchange(0), buffer_.size() * sizeof(int16_t)) / kBlockBytes;
    const size_t blockSamples = kBlockSamples * kChannels;
    size_t filled = 0;
    for (; filled < blocks && !quitting(); ++filled) {
        int16_t* block = buffer_.data() + filled * blockSamples;
        std::memset(block, 0, kBlockBytes);
        source_(block);
    }
    PulseMainLoop::Lock lock(loop_);
    if (!aliveLocked()) {
        return false;
    }
    if (filled == 0) {
        return true;
    }
    if (pa_stream_write(stream_, buffer_.data(), filled * kBlockBytes, nullptr, 0,
                        PA_SEEK_RELATIVE) < 0) {
        LOG(3) << name_ << ": write failed";
    }
    refreshTimingLocked();
    uint64_t latencyUs = 0;
    if (latencyUsLocked(&latencyUs)) {
        delayMs_ = static_cast<uint32_t>(latencyUs / 1000);
    }
    noteWritableLocked(stream_);
    return true;
}

void PulsePlayout::noteWritableLocked(pa_stream* stream) {
    const size_t writable = pa_stream_writable_size(stream);
    writable_ = writable == static_cast<size_t>(-1) ? 0 : writable;
    if (writable_ >= kBlockBytes) {
        wake();
    }
}
