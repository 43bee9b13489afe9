/*
 * Drains a PulseAudio record stream into pending_ and hands it to the sink in whole blocks. The
 * read callback only wakes the capture thread, and serve runs there. serve moves the stream's data
 * under the loop lock in readAvailable, then calls the sink without that lock, giving each block
 * its own delay. Bytes short of a block wait in pending_ for the next serve, and start clears
 * them.
 */
#include "media/device/pulse_capture.h"

#include <pulse/stream.h>

#include <utility>

#include "media/device/pulse_main_loop.h"

namespace {

// The stream may hold this much beyond one fragment before the server drops
// audio, so a late capture thread never loses any.
constexpr uint32_t kSlackMs = 750;
// A block is 10 ms, so this is bytes per millisecond: 96 for 48000 Hz mono 16-bit.
constexpr uint32_t kBytesPerMs = PulseCapture::kBlockBytes / 10;

}  // namespace

uint32_t captureDelayMs(uint64_t streamLatencyUs, size_t bytesBehind) {
    // For example, 1920 bytes behind is 20000 us; with 15000 us of stream latency the block's
    // delay is 35 ms, rounded down.
    const uint64_t behindUs = static_cast<uint64_t>(bytesBehind) * 1000 / kBytesPerMs;
    return static_cast<uint32_t>((streamLatencyUs + behindUs) / 1000);
}

PulseCapture::PulseCapture(PulseMainLoop& loop, BlockSink sink)
    : PulseStream(loop, "pulse_capture"), sink_(std::move(sink)) {
    pending_.reserve(kBlockBytes * 100);
}

PulseCapture::~PulseCapture() {
    stop();
}

bool PulseCapture::open(const std::string& source) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, kChannels};
    return PulseStream::open(spec, [&source](pa_stream* stream) {
        pa_buffer_attr attr{};
        attr.maxlength = kBlockBytes + kSlackMs * kBytesPerMs;
        // (uint32_t)-1 leaves tlength, prebuf and minreq for the server to choose.
        attr.tlength = static_cast<uint32_t>(-1);
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = kBlockBytes;
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING);
        return pa_stream_connect_record(stream, source.c_str(), &attr, flags);
    });
}

bool PulseCapture::start() {
    pending_.clear();
    return startWorker();
}

void PulseCapture::installCallbacksLocked(pa_stream* stream, bool install) {
    if (!install) {
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        return;
    }
    pa_stream_set_read_callback(
        stream, [](pa_stream*, size_t, void* self) { static_cast<PulseCapture*>(self)->wake(); },
        this);
}

bool PulseCapture::readAvailable(uint64_t* latencyUs) {
    PulseMainLoop::Lock lock(loop_);
    if (!aliveLocked()) {
        return false;
    }
    for (;;) {
        const size_t readable = pa_stream_readable_size(stream_);
        if (readable == 0 || readable == static_cast<size_t>(-1)) {
            break;
        }
        const void* data = nullptr;
        size_t bytes = 0;
        // A failed peek or an empty read ends the drain; whatever remains is read on the next
        // serve.
        if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        // No data but a size: a hole in the stream, dropped.
        if (data) {
            const auto* begin = static_cast<const uint8_t*>(data);
            pending_.insert(pending_.end(), begin, begin + bytes);
        }
        pa_stream_drop(stream_);
    }
    refreshTimingLocked(stream_);
    if (!latencyUsLocked(stream_, latencyUs)) {
        *latencyUs = 0;
    }
    return true;
}

bool PulseCapture::serve() {
    uint64_t latencyUs = 0;
    if (!readAvailable(&latencyUs)) {
        return false;
    }
    size_t offset = 0;
    while (pending_.size() - offset >= kBlockBytes && !quitting()) {
        // The bytes after this block are newer audio already captured, so they add to how long ago
        // its first sample entered.
        const size_t behind = pending_.size() - offset - kBlockBytes;
        sink_(reinterpret_cast<const int16_t*>(pending_.data() + offset),
              captureDelayMs(latencyUs, behind));
        offset += kBlockBytes;
    }
    // Served blocks are erased in one go after the loop, leaving only the short tail at the front.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
    return true;
}
