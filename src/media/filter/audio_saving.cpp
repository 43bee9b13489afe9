/*
 * Appends each frame's raw bytes to a file created on first use and adds up the frames' durations,
 * closing the file on the first call that finds the sum past the limit.
 */
#include "media/filter/audio_saving.h"

#include <cerrno>
#include <cstring>

#include "base/logger.h"

AudioSaving::AudioSaving(const std::string& path, int64_t totalMs)
    : path_(path), _total_save_ms(totalMs) {}

AudioSaving::~AudioSaving() {
    if (file_) {
        std::fclose(file_);
    }
}

void AudioSaving::save(const AudioFramePtr& frame) {
    // With a 1000 ms limit and 20 ms frames, the sum is 1000 after 50 frames, which is not above
    // the limit, so frame 51 is still written and call 52 closes the file.
    if (_current_save_ms > _total_save_ms) {
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
            LOG(1) << "_current_save_ms : " << _current_save_ms
                   << "  _total_save_ms:" << _total_save_ms;
        }
        return;
    }
    if (!file_) {
        file_ = std::fopen(path_.c_str(), "wb");
    }
    if (!file_ || !frame) {
        return;
    }
    if (std::fwrite(frame->data.get(), 1, frame->size, file_) != frame->size) {
        LOG(3) << "pcm file write failed, " << path_ << ": " << std::strerror(errno);
    }
    _current_save_ms += static_cast<int64_t>(frame->duration_ms);
}
