/*
 * Converts SILK storage files and raw PCM files into MP3 through Mp3FileWriter, always opened at
 * 8000 Hz mono. Input is pulled block by block, or 1024 bytes at a time, and pushed into write().
 * close() then flushes and reports whether the file is whole, and the path-based forms delete an
 * MP3 that is not.
 */
#include "media/sink/audio_transcoding.h"

#include <cstdio>
#include <utility>

#include "base/logger.h"
#include "base/utils.h"
#include "media/base/silk_codec.h"
#include "media/base/silk_file.h"
#include "media/sink/mp3_file_writer.h"

namespace {

constexpr int kPcmRate = 8000;
constexpr size_t kPcmPiece = 1024;

// Closes the writer; an MP3 file that is not whole and sound is removed.
bool finishMp3(Mp3FileWriter& writer, const std::string& mp3Path, bool ok) {
    // close() runs first, so the writer is always finished even when ok is already false.
    ok = writer.close() && ok;
    if (!ok) {
        LOG(3) << "mp3 file not completed, removed: " << mp3Path;
        removeFile(mp3Path);
    }
    return ok;
}

const char* damageOf(SilkReadResult result) {
    switch (result) {
        case SRB_TRUNCATED: return "truncated";
        case SRB_BAD_HEADER: return "a bad block header";
        default: return "unreadable";
    }
}

// Decodes every block of silk into writer; true when the file was whole,
// held a block that decodes, and every write succeeded. name stands for the
// file in log lines.
bool decodeInto(SilkFile& silk, Mp3FileWriter& writer, const std::string& name) {
    SilkCodec decoder(false);
    SilkBlock block;
    uint64_t decodedBlocks = 0;
    bool written = true;
    // The loop stops at the first failed write. A block that does not decode is logged and skipped
    // without being counted, so a file whose blocks all fail ends with decodedBlocks at zero.
    while (written && silk.read_block(block)) {
        int16_t* pcm = nullptr;
        const size_t bytes = decoder.decode(block.payload.data(), block.length, &pcm);
        if (bytes == 0) {
            LOG(3) << "silk decode error";
            continue;
        }
        ++decodedBlocks;
        written = writer.write(reinterpret_cast<const uint8_t*>(pcm), bytes);
    }
    // Checked only when every write succeeded. If reading ended on anything but SRB_END, the file
    // is damaged even though the blocks before the damage were written.
    if (written && silk.read_result() != SRB_END) {
        LOG(3) << "silk file " << damageOf(silk.read_result()) << " after " << decodedBlocks
               << " decoded blocks: " << name;
        return false;
    }
    if (written && decodedBlocks == 0) {
        LOG(3) << "silk file holds no block that decodes: " << name;
        return false;
    }
    return written;
}

}  // namespace

AudioTranscoding::AudioTranscoding(Mp3FileWriter::EncoderSteps encoder)
    : encoder_(std::move(encoder)) {}

bool AudioTranscoding::silk_to_mp3(const std::string& silkPath, const std::string& mp3Path) {
    SilkFile silk(silkPath, false);
    if (!silk.is_readable()) {
        LOG(3) << "silk file readable failed";
        return false;
    }
    Mp3FileWriter writer(encoder_);
    if (!writer.open(kPcmRate, 1, mp3Path)) {
        LOG(3) << "open mp3 file writer failed.";
        return false;
    }
    return finishMp3(writer, mp3Path, decodeInto(silk, writer, silkPath));
}

bool AudioTranscoding::silk_to_mp3(UniqueFile silkFile, UniqueFile mp3File,
                                   const std::string& name) {
    // release() hands the stream to SilkFile, so silkFile no longer closes it.
    SilkFile silk(silkFile.release(), false, name);
    if (!silk.is_readable()) {
        LOG(3) << "silk file readable failed";
        return false;
    }
    Mp3FileWriter writer(encoder_);
    if (!writer.open(kPcmRate, 1, std::move(mp3File))) {
        LOG(3) << "open mp3 file writer failed.";
        return false;
    }
    const bool ok = decodeInto(silk, writer, name);
    // No removal here: the caller owns the MP3 stream and discards it on false.
    if (!writer.close() || !ok) {
        LOG(3) << "mp3 file not completed: " << name;
        return false;
    }
    return true;
}

bool AudioTranscoding::pcm_to_mp3(const std::string& pcmPath, const std::string& mp3Path) {
    const UniqueFile pcm(std::fopen(pcmPath.c_str(), "rb"));
    if (!pcm) {
        LOG(3) << "open pcm file failed, filename:" << pcmPath;
        return false;
    }
    Mp3FileWriter writer(encoder_);
    if (!writer.open(kPcmRate, 1, mp3Path)) {
        LOG(3) << "open mp3 file writer failed.";
        return false;
    }
    uint8_t piece[kPcmPiece];
    bool ok = true;
    size_t got;
    // A short last piece, even one with an odd byte count, goes through because the writer buffers
    // bytes until it has whole chunks.
    while (ok && (got = std::fread(piece, 1, sizeof piece, pcm.get())) > 0) {
        ok = writer.write(piece, got);
    }
    // fread returns 0 both at end of file and on error; ferror tells the two apart.
    if (std::ferror(pcm.get())) {
        LOG(3) << "read pcm file failed, filename:" << pcmPath;
        ok = false;
    }
    LOG(1) << "read pcm file end, file:" << pcmPath;
    return finishMp3(writer, mp3Path, ok);
}
