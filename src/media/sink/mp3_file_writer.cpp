/*
 * Feeds 16-bit PCM through a resampler to 16000 Hz planar mono and then through the FFmpeg MP3
 * encoder into a file. open() runs setUp to build the resampler, encoder context, frame and
 * buffers, and only then takes the file. write() queues bytes in pending_ and converts them one
 * fixed chunk at a time, collecting the converted samples in converted_ until a whole encoder
 * frame is ready. close() flushes every stage, drains the encoder and closes the file; any failure
 * sets writeFailed_, which write() and close() report.
 */
#include "media/sink/mp3_file_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/logger.h"
#include "media/base/audio_resample.h"

namespace {

constexpr int kOutRate = 16000;
constexpr int kOutChannels = 1;
constexpr int kBytesPerSample = 2;

std::string errorText(int code) {
    char text[1024] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

Mp3FileWriter::Mp3FileWriter(EncoderSteps steps)
    : steps_(std::move(steps)), pending_(std::make_unique<ByteRingBuffer>()) {
    // Empty steps fall back to FFmpeg's own calls, so steps_ is always callable in encode().
    if (!steps_.sendFrame) {
        steps_.sendFrame = avcodec_send_frame;
    }
    if (!steps_.receivePacket) {
        steps_.receivePacket = avcodec_receive_packet;
    }
}

Mp3FileWriter::~Mp3FileWriter() {
    freeCodec();
}

void Mp3FileWriter::freeCodec() {
    // Each free takes the pointer's address and leaves it null, so freeCodec can run again after
    // close or before a new setUp.
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
}

bool Mp3FileWriter::open(int sampleRate, int channels, const std::string& path) {
    // setUp runs before fopen, so unsupported input or a failed encoder setup creates no file.
    if (!setUp(sampleRate, channels)) {
        return false;
    }
    UniqueFile file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        LOG(3) << "cannot open mp3 file ," << path;
        return false;
    }
    start(std::move(file), sampleRate, channels);
    return true;
}

bool Mp3FileWriter::open(int sampleRate, int channels, UniqueFile file) {
    if (!setUp(sampleRate, channels)) {
        return false;
    }
    if (!file) {
        LOG(3) << "cannot open mp3 file , no stream";
        return false;
    }
    start(std::move(file), sampleRate, channels);
    return true;
}

void Mp3FileWriter::start(UniqueFile file, int sampleRate, int channels) {
    file_ = std::move(file);
    // opened_ is set only here, after both setUp and the file have succeeded.
    opened_ = true;
    LOG(1) << "mp3 codec opened, sampleRate:" << sampleRate << ", channels:" << channels;
}

bool Mp3FileWriter::setUp(int sampleRate, int channels) {
    // Closed until an open has succeeded, also when an earlier one had.
    opened_ = false;
    // The chunk arithmetic below makes one encoder frame of each chunk only
    // for these inputs.
    if (channels != 1 || (sampleRate != 8000 && sampleRate != 16000)) {
        LOG(3) << "mp3 writer input not supported, sampleRate:" << sampleRate
               << ", channels:" << channels;
        return false;
    }
    // Opened again without a close: the earlier file is left as it is.
    file_.reset();
    channels_ = channels;
    writeFailed_ = false;
    pending_->clear();
    convertedSamples_ = 0;

    const ResampleConfig config{channels, sampleRate, AV_SAMPLE_FMT_S16,
                                kOutChannels, kOutRate, AV_SAMPLE_FMT_S16P};
    resampler_ = std::make_unique<AudioResample>(config);
    if (!resampler_->init()) {
        LOG(3) << "audio resampler init failed.";
        return false;
    }
    // Output bytes per second over input bytes per second: 8000 Hz input gives 32000 / 16000 = 2,
    // and 16000 Hz gives 1; both divide exactly.
    ratio_ = static_cast<float>((kBytesPerSample * kOutChannels * kOutRate) /
                                (kBytesPerSample * channels * sampleRate));

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
    if (!codec) {
        LOG(3) << "mp3 codec not found";
        return false;
    }
    // Releases the encoder, frame and packet of an earlier open before new ones are made.
    freeCodec();
    codec_ = avcodec_alloc_context3(codec);
    if (!codec_) {
        LOG(3) << "mp3 codec context create failed";
        return false;
    }
    codec_->sample_fmt = AV_SAMPLE_FMT_S16P;
    codec_->sample_rate = kOutRate;
    const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    av_channel_layout_copy(&codec_->ch_layout, &mono);
    int rc = avcodec_open2(codec_, codec, nullptr);
    if (rc != 0) {
        LOG(3) << "mp3 codec open failed, " << errorText(rc);
        return false;
    }

    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!packet_ || !frame_) {
        LOG(3) << "mp3 packet or frame allocation failed";
        return false;
    }
    frame_->nb_samples = codec_->frame_size;
    frame_->format = codec_->sample_fmt;
    av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);

    // The number of input samples that convert to one encoder frame. If frame_size were 576, 8000
    // Hz input would give 576 / 2 = 288 samples, or 576 bytes per chunk.
    chunkSamples_ = static_cast<uint64_t>(static_cast<float>(codec_->frame_size) / ratio_);
    chunkBytes_ = kBytesPerSample * chunkSamples_;
    chunk_ = std::make_unique<uint8_t[]>(chunkBytes_);
    // Room for a frame's worth still waiting and a chunk's conversion
    // beside it, with plenty to spare.
    frameSamples_ = static_cast<uint64_t>(codec_->frame_size);
    convertedCapacity_ = 3 * frameSamples_;
    converted_ = std::make_unique<int16_t[]>(convertedCapacity_);

    rc = av_frame_get_buffer(frame_, 0);
    if (rc != 0) {
        LOG(3) << "av_frame_get_buffer failed, " << errorText(rc);
        return false;
    }
    return true;
}

bool Mp3FileWriter::write(const uint8_t* data, uint64_t length) {
    if (!opened_) {
        LOG(3) << "mp3 write failed, the writer is not open";
        return false;
    }
    pending_->write(data, length);
    // Leaves fewer than chunkBytes_ bytes in pending_; the guard stops an endless loop when
    // chunkBytes_ is zero.
    while (pending_->size() >= chunkBytes_ && chunkBytes_ > 0) {
        pending_->read(chunk_.get(), chunkBytes_);
        convertChunk(chunkSamples_);
    }
    return !writeFailed_;
}

int Mp3FileWriter::convertChunk(uint64_t samples) {
    // The resampler hands out less than a frame for the first chunk (it
    // holds back its filter's delay): converted samples are carried over to
    // the next frame rather than padded, so the audio has no gap.
    const int got = resampler_->resample(
        samples > 0 ? chunk_.get() : nullptr, static_cast<int>(samples),
        reinterpret_cast<uint8_t*>(converted_.get() + convertedSamples_),
        static_cast<int>(convertedCapacity_ - convertedSamples_));
    // got counts the samples written after those already waiting. A null input with zero samples,
    // as close() passes, asks the resampler only for what it still holds.
    convertedSamples_ += static_cast<uint64_t>(got);
    // Each whole frame is encoded and the remainder is moved to the front, so converted_ always
    // starts at the oldest unencoded sample.
    while (frameSamples_ > 0 && convertedSamples_ >= frameSamples_) {
        encodeFrame(frameSamples_);
        convertedSamples_ -= frameSamples_;
        std::memmove(converted_.get(), converted_.get() + frameSamples_,
                     convertedSamples_ * sizeof(int16_t));
    }
    return got;
}

void Mp3FileWriter::encodeFrame(uint64_t samples) {
    if (!opened_) {
        LOG(3) << "mp3 encode failed,  codec not opened";
        return;
    }
    // Made writable before it is filled: the encoder may still hold the
    // previous frame's buffer.
    const int rc = av_frame_make_writable(frame_);
    if (rc < 0) {
        LOG(3) << "av_frame_make_writable failed, " << errorText(rc);
        writeFailed_ = true;
        return;
    }
    auto* plane = reinterpret_cast<int16_t*>(frame_->data[0]);
    std::memcpy(plane, converted_.get(), samples * sizeof(int16_t));
    // This is zero bytes except for close()'s last short frame, whose tail is filled with silence.
    std::memset(plane + samples, 0, (frameSamples_ - samples) * sizeof(int16_t));
    encode(frame_);
}

void Mp3FileWriter::encode(AVFrame* frame) {
    if (!opened_) {
        LOG(3) << "mp3 encode failed,  codec not opened";
        return;
    }
    int rc = steps_.sendFrame(codec_, frame);
    if (rc < 0) {
        LOG(3) << "Error sending the frame to the encoder, " << errorText(rc);
        writeFailed_ = true;
        return;
    }
    for (;;) {
        rc = steps_.receivePacket(codec_, packet_);
        // EAGAIN means the encoder wants more input, and EOF means it has been drained after the
        // null frame; neither is an error.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return;
        }
        if (rc < 0) {
            LOG(3) << "error receive packet from the mp3encoder, " << errorText(rc);
            writeFailed_ = true;
            return;
        }
        const size_t size = static_cast<size_t>(packet_->size);
        // After a failed write, packets are still received and freed but no longer written.
        if (!writeFailed_ && std::fwrite(packet_->data, 1, size, file_.get()) != size) {
            LOG(3) << "mp3 file write failed, " << std::strerror(errno);
            writeFailed_ = true;
        }
        av_packet_unref(packet_);
    }
}

bool Mp3FileWriter::close() {
    if (!opened_) {
        return false;
    }
    const uint64_t left = pending_->size();
    if (left > 0) {
        // Fewer than chunkBytes_ bytes remain here, because write() leaves no whole chunk in
        // pending_; they are converted as a short last chunk.
        pending_->read(chunk_.get(), left);
        convertChunk(left / static_cast<uint64_t>(channels_) / kBytesPerSample);
    }
    // Flushes the resampler until it returns nothing more.
    while (convertChunk(0) > 0) {
    }
    if (convertedSamples_ > 0) {
        encodeFrame(convertedSamples_);
        convertedSamples_ = 0;
    }
    // The null frame tells the encoder that the stream has ended, and encode() writes the packets
    // it still holds.
    encode(nullptr);
    const bool closed = std::fclose(file_.release()) == 0;
    opened_ = false;
    if (!closed && !writeFailed_) {
        LOG(3) << "mp3 file close failed, " << std::strerror(errno);
    }
    // Freed so that a later open builds a fresh encoder; the writer stays closed until then.
    freeCodec();
    return closed && !writeFailed_;
}
