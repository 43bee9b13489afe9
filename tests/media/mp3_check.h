#pragma once

// Recordings for tests: SILK storage files made from PCM, and MP3 files
// checked by an independent decoder, Debian's mpg123.

#include <cstdint>
#include <string>
#include <vector>

namespace media_test {

struct DecodedMp3 {
    bool ok = false;  // mpg123 decoded the file to 16-bit PCM
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved
};

// Decodes an MP3 file with mpg123 in its own output format.
DecodedMp3 decodeMp3(const std::string& path);

// How much longer than its input a decoded raw MP3 stream may be, in samples
// at 16000 Hz: the encoder's and decoder's delay (1105), the last chunk made
// up to a whole frame and the encoder's own padding of its last frame (576
// each at most).
constexpr size_t kMp3Slack = 1105 + 2 * 576;

// Writes 8000 Hz mono PCM as a SILK storage file (SilkFileWriter).
bool writeSilkFile(const std::string& path, const std::vector<int16_t>& pcm8k);

// Every block of a SILK storage file decoded to 8000 Hz mono PCM, as the
// conversion decodes them; empty when the file does not open.
std::vector<int16_t> decodeSilkFile(const std::string& path);

// Whether the MP3 file holds pcm8k: 16000 Hz mono, as long as the input up
// to kMp3Slack longer, and after aligning it correlates with the input
// brought to 16000 Hz above minCorrelation. The message tells what failed.
bool mp3Matches(const std::string& mp3Path, const std::vector<int16_t>& pcm8k,
                std::string* message, double minCorrelation = 0.9);

}  // namespace media_test
