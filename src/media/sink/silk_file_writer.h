#pragma once

// Encodes 8000 Hz mono 16-bit PCM into a SILK storage file, one 100 ms block
// (1600 bytes of PCM) at a time.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/unique_file.h"

class ByteRingBuffer;
class SilkCodec;
class SilkFile;

class SilkFileWriter {
public:
    // Creates the encoder; no file yet.
    SilkFileWriter();
    // Closes the file if one is open (without writing what is pending).
    ~SilkFileWriter();

    SilkFileWriter(const SilkFileWriter&) = delete;
    SilkFileWriter& operator=(const SilkFileWriter&) = delete;

    // Starts a new file at path (closing an earlier one); false when it
    // cannot be created.
    bool open(const std::string& path);
    // The same into file, a new stream open for writing (for a file the
    // caller has just created), which the writer takes over; name stands
    // for it in log lines.
    bool open(UniqueFile file, const std::string& name);

    // Buffers PCM and writes every complete block. False when a block could
    // not be encoded or written.
    bool write(const uint8_t* data, uint64_t length);

    // Writes what is pending as one last block, made up with silence, and
    // closes the file. False when a block since open() could not be
    // encoded or written, or the file could not be written out: the file is
    // then incomplete.
    bool close();

private:
    bool start(std::unique_ptr<SilkFile> file, const std::string& name);
    bool writeBlock(const int16_t* pcm);

    std::unique_ptr<SilkFile> file_;
    std::unique_ptr<ByteRingBuffer> pending_;
    std::unique_ptr<SilkCodec> encoder_;
    bool failed_ = false;
};
