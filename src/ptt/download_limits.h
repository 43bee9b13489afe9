#pragma once

#include <cstdint>

// The most the client takes of a download the page names, a recording or a
// broadcast: far above any real one (an hour of speech is under 10 MB).
constexpr int64_t kMaxRecordingBytes = 64 * 1024 * 1024;
