#pragma once

// Writes raw PCM frames to a file until a given duration has been written.

#include <cstdint>
#include <cstdio>
#include <string>

#include "media/base/audio_frame.h"

class AudioSaving {
public:
    AudioSaving(const std::string& path, int64_t totalMs);
    // Closes the file when one is open.
    ~AudioSaving();

    AudioSaving(const AudioSaving&) = delete;
    AudioSaving& operator=(const AudioSaving&) = delete;

    // Appends the frame while the milliseconds written do not exceed the
    // total (the frame that passes it is still written); the call after
    // that closes the file. A file that cannot be created drops the frame,
    // and the next call tries again.
    void save(const AudioFramePtr& frame);

private:
    std::string path_;
    FILE* file_ = nullptr;
    int64_t _current_save_ms = 0;
    int64_t _total_save_ms;
};
