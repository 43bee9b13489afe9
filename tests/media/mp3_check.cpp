/*
 * Test checks for MP3 and SILK file output. decodeMp3 runs mpg123 into a temporary WAV and reads
 * it back. writeSilkFile and decodeSilkFile round-trip 8 kHz PCM through SilkFileWriter, then
 * SilkFile and SilkCodec. mp3Matches requires 16 kHz mono and a length of twice the input up to
 * kMp3Slack more. It also requires a correlation at the best small delay of at least
 * minCorrelation, and writes the first failed condition into message.
 */
#include "media/mp3_check.h"

#include <filesystem>
#include <sstream>

#include "media/base/silk_codec.h"
#include "media/base/silk_file.h"
#include "media/media_test_util.h"
#include "media/sink/silk_file_writer.h"

namespace media_test {

DecodedMp3 decodeMp3(const std::string& path) {
    DecodedMp3 out;
    const std::string dir = makeTempDir("ptt_mp3_");
    if (dir.empty()) {
        return out;
    }
    const std::string wav = dir + "/decoded.wav";
    if (runProgram({"mpg123", "-q", "-w", wav, path})) {
        out.samples = readWav(wav, &out.rate, &out.channels);
        // ok needs only a positive rate from a format chunk; samples can still be empty.
        out.ok = out.rate > 0;
    }
    std::filesystem::remove_all(dir);
    return out;
}

bool writeSilkFile(const std::string& path, const std::vector<int16_t>& pcm8k) {
    SilkFileWriter writer;
    if (!writer.open(path)) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm8k.data());
    const size_t total = pcm8k.size() * 2;
    bool ok = true;
    // Writes slices of 1600 bytes (800 samples, 100 ms at 8 kHz), the last one shorter. Since
    // write is evaluated before && ok, a failure marks the result false while the remaining slices
    // are still written.
    for (size_t pos = 0; pos < total; pos += 1600) {
        ok = writer.write(bytes + pos, std::min<size_t>(1600, total - pos)) && ok;
    }
    writer.close();
    return ok;
}

std::vector<int16_t> decodeSilkFile(const std::string& path) {
    SilkFile file(path, false);
    SilkCodec decoder(false);
    std::vector<int16_t> pcm;
    SilkBlock block;
    while (file.read_block(block)) {
        int16_t* out = nullptr;
        const size_t bytes = decoder.decode(block.payload.data(), block.length, &out);
        // decode reports bytes, so bytes / 2 samples are appended.
        pcm.insert(pcm.end(), out, out + bytes / 2);
    }
    return pcm;
}

bool mp3Matches(const std::string& mp3Path, const std::vector<int16_t>& pcm8k,
                std::string* message, double minCorrelation) {
    std::ostringstream why;
    const DecodedMp3 mp3 = decodeMp3(mp3Path);
    const size_t expectedLength = pcm8k.size() * 2;
    if (!mp3.ok) {
        why << "mpg123 cannot decode " << mp3Path;
    } else if (mp3.rate != 16000 || mp3.channels != 1) {
        why << "decoded " << mp3.rate << " Hz, " << mp3.channels << " channels";
    } else if (mp3.samples.size() < expectedLength ||
               mp3.samples.size() > expectedLength + kMp3Slack) {
        why << "decoded " << mp3.samples.size() << " samples for " << expectedLength;
    } else {
        // The input is upsampled to the MP3's 16 kHz. Delays up to the length slack are searched,
        // and the correlation is taken at the best one.
        const std::vector<int16_t> expected = resampleMono(pcm8k, 8000, 16000);
        const int lag = bestLag(expected, mp3.samples, static_cast<int>(kMp3Slack));
        const double correlation = correlationAt(expected, mp3.samples, lag);
        if (correlation < minCorrelation) {
            why << "correlation " << correlation << " at lag " << lag;
        }
    }
    *message = why.str();
    return message->empty();
}

}  // namespace media_test
