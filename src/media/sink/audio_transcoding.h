#pragma once

// File conversions into MP3: SILK storage files (the recordings the client
// downloads) and raw PCM files.

#include <string>

#include "base/unique_file.h"
#include "media/sink/mp3_file_writer.h"

class AudioTranscoding {
public:
    // encoder: the steps of the MP3 encoder its writers use (FFmpeg's by
    // default).
    explicit AudioTranscoding(Mp3FileWriter::EncoderSteps encoder = {});

    // Decodes a SILK storage file and encodes it into an MP3 file. False
    // when the input is not a SILK storage file (no MP3 file is created
    // then), when it is damaged (a bad block header, a short payload) or
    // holds no block that decodes, or when the MP3 file cannot be written
    // whole; the MP3 file is removed in those cases. A single block that
    // does not decode inside an intact file is skipped.
    bool silk_to_mp3(const std::string& silkPath, const std::string& mp3Path);
    // The same between two streams, which are taken over and closed: silk
    // open for reading (read from its start), mp3 a new file open for
    // writing (for files the caller has just created). name stands for the
    // recording in log lines. True only when the MP3 stream was written
    // whole and closed without an error; on false the caller discards the
    // file. False, logged, for a missing stream.
    bool silk_to_mp3(UniqueFile silk, UniqueFile mp3, const std::string& name);

    // Encodes a raw 8000 Hz mono 16-bit little-endian PCM file into an MP3
    // file. False when the input cannot be opened or read, or the MP3 file
    // cannot be written whole (it is removed then).
    bool pcm_to_mp3(const std::string& pcmPath, const std::string& mp3Path);

private:
    const Mp3FileWriter::EncoderSteps encoder_;
};
