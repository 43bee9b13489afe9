#include "media/sink/silk_file_writer.h"

#include <cstring>
#include <utility>

#include "base/byte_ring_buffer.h"
#include "base/logger.h"
#include "media/base/silk_codec.h"
#include "media/base/silk_file.h"

namespace {
// 100 ms of 8000 Hz mono 16-bit PCM.
constexpr size_t kBlockBytes = 1600;
constexpr size_t kBlockSamples = kBlockBytes / 2;
}  // namespace

SilkFileWriter::SilkFileWriter() : encoder_(std::make_unique<SilkCodec>(true)) {}

SilkFileWriter::~SilkFileWriter() = default;

bool SilkFileWriter::open(const std::string& path) {
    return start(std::make_unique<SilkFile>(path, true), path);
}

bool SilkFileWriter::open(UniqueFile file, const std::string& name) {
    return start(std::make_unique<SilkFile>(file.release(), true, name), name);
}

bool SilkFileWriter::start(std::unique_ptr<SilkFile> file, const std::string& name) {
    file_ = std::move(file);
    if (!file_->is_writable()) {
        LOG(3) << "cannot open silk file to write, " << name;
        return false;
    }
    pending_ = std::make_unique<ByteRingBuffer>();
    // SILK packets build on the ones before them: a new file starts from a
    // fresh encoder, or its first blocks decode as noise carried over from
    // the earlier file.
    encoder_ = std::make_unique<SilkCodec>(true);
    failed_ = false;
    return true;
}

bool SilkFileWriter::write(const uint8_t* data, uint64_t length) {
    if (!file_ || !pending_) {
        return false;
    }
    pending_->write(data, length);
    // One block per call for callers that hand at most a block's worth;
    // more is not left to pile up.
    bool ok = true;
    int16_t block[kBlockSamples];
    while (pending_->size() >= kBlockBytes) {
        pending_->read(block, kBlockBytes);
        ok = writeBlock(block) && ok;
    }
    return ok;
}

bool SilkFileWriter::writeBlock(const int16_t* pcm) {
    uint8_t* payload = nullptr;
    const size_t bytes = encoder_->encode(pcm, kBlockBytes, &payload);
    SilkBlock block;
    block.spr = 0;
    block.value = 0;
    block.length = static_cast<uint32_t>(bytes);
    block.payload.assign(payload, payload + bytes);
    const bool written = file_->write_block(block);
    failed_ = failed_ || !written;
    return written;
}

bool SilkFileWriter::close() {
    if (!file_ || !pending_) {
        file_.reset();
        return false;
    }
    const uint64_t left = pending_->size();
    if (left > 0) {
        int16_t block[kBlockSamples] = {};
        pending_->read(block, left);
        writeBlock(block);
    }
    pending_->clear();
    const bool closed = file_->close();
    file_.reset();
    return closed && !failed_;
}
