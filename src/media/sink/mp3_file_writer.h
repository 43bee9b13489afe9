#pragma once

// Encodes 16-bit PCM into an MP3 file with FFmpeg's MP3 encoder: the audio
// is converted to 16000 Hz mono and the encoder's packets are written one
// after the other, raw MPEG audio frames without container or tags.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "base/byte_ring_buffer.h"
#include "base/unique_file.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
class AudioResample;

class Mp3FileWriter {
public:
    // The encoder's two steps: hand it a frame (none: the end of the
    // stream), and take a packet from it; FFmpeg's avcodec_send_frame and
    // avcodec_receive_packet where none is given (others stand in for
    // them in tests of an encoder that fails).
    struct EncoderSteps {
        std::function<int(AVCodecContext*, const AVFrame*)> sendFrame;
        std::function<int(AVCodecContext*, AVPacket*)> receivePacket;
    };

    explicit Mp3FileWriter(EncoderSteps steps = {});
    // Frees the encoder and the buffers; closes the file if close() was not
    // called (without finishing it).
    ~Mp3FileWriter();

    Mp3FileWriter(const Mp3FileWriter&) = delete;
    Mp3FileWriter& operator=(const Mp3FileWriter&) = delete;

    // Sets up the conversion and the encoder for interleaved 16-bit input of
    // one channel at 8000 or 16000 Hz, and creates the file at path. False,
    // with no file created, for any other input or any failure. A writer
    // may be opened again after close() for another file.
    bool open(int sampleRate, int channels, const std::string& path);
    // The same into file, a stream open for writing (for a file the caller
    // has just created), which the writer takes over: close() closes it,
    // and so does a failed open or the destructor. False, logged, for no
    // stream.
    bool open(int sampleRate, int channels, UniqueFile file);

    // Buffers PCM and encodes every complete encoder frame of converted
    // audio; converted samples short of a frame wait for the next write.
    // False once a write to the file or the encoding of a frame has failed
    // (the file then lacks audio), and when the writer is not open (never
    // opened, its open failed, or closed).
    bool write(const uint8_t* data, uint64_t length);

    // Converts what is left, with what the resampler still holds, encodes
    // it (the last frame padded with silence), drains the encoder and
    // closes the file. False when any write to the file, any encoding or
    // the close failed: the file is then incomplete and the caller should
    // not keep it. False, doing nothing, when the writer is not open.
    bool close();

private:
    // Sets up the conversion and the encoder for an open (closing a file
    // still open); false, logged, when that fails.
    bool setUp(int sampleRate, int channels);
    // Writes from now on into file.
    void start(UniqueFile file, int sampleRate, int channels);
    // Converts samples input samples from the chunk buffer (none: what the
    // resampler still holds) to the converted samples and encodes every
    // whole frame of them. Returns the samples converted.
    int convertChunk(uint64_t samples);
    // Encodes samples converted samples from the start of the converted
    // buffer as one frame, padded with silence.
    void encodeFrame(uint64_t samples);
    // Sends a frame (null: the end of the stream) and writes every packet
    // the encoder returns; an encoder's failure fails the file as a failed
    // write does.
    void encode(AVFrame* frame);
    void freeCodec();

    EncoderSteps steps_;
    bool opened_ = false;
    bool writeFailed_ = false;
    UniqueFile file_;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::unique_ptr<AudioResample> resampler_;
    float ratio_ = 0;
    std::unique_ptr<ByteRingBuffer> pending_;
    std::unique_ptr<uint8_t[]> chunk_;
    uint64_t chunkBytes_ = 0;
    uint64_t chunkSamples_ = 0;
    // Converted samples (16000 Hz) not yet encoded: fewer than a frame
    // between calls.
    std::unique_ptr<int16_t[]> converted_;
    uint64_t convertedCapacity_ = 0;
    uint64_t convertedSamples_ = 0;
    uint64_t frameSamples_ = 0;
    int channels_ = 0;
};
