/*
 * Plays a SILK storage file as a play source that also feeds the playout ring itself. prepare and
 * isReady accept it only while the file is readable, the decoder is ready and the state is
 * SPS_WAITING. startTrack takes the playout device (SPS_PLAYING) and stopTrack releases it
 * (SPS_PLAYED). feed tops the ring up with one decoded block at a time and sets SPS_NO_MORE
 * whenever the ring is still empty afterwards; isReadyForDestroy then reports the source finished.
 */
#include "voice/silk_file_stream_source.h"

#include "base/logger.h"
#include "voice/stream_play_scheduler.h"

SilkFileStreamSource::SilkFileStreamSource(const std::string& path, const SourceContext& context,
                                           const SilkSetupCalls& sdk)
    : file_(path, false), context_(context) {
    LOG(1) << "SilkFileStreamSource , file format is " << file_.format();
    decoder_ = std::make_unique<SilkDecoder>(sdk);
}

SilkFileStreamSource::~SilkFileStreamSource() = default;

bool SilkFileStreamSource::prepare() {
    if (!decoder_->ready()) {
        LOG(3) << "SilkFileStreamSource refused, silk decoder not initialised";
        return false;
    }
    // Only a waiting source is accepted, so one that already played or ran out is refused.
    return file_.is_readable() && state_.load() == SPS_WAITING;
}

bool SilkFileStreamSource::startTrack() {
    if (!prepare()) {
        LOG(3) << "SilkFileStreamSource start track failed, initial failed : "
               << (file_.is_readable() ? 1 : 0) << " " << state_.load();
        return false;
    }
    // A null playout or a refused aquirePlayer fails the start and leaves the state at
    // SPS_WAITING, so a later scheduler cycle may try it again.
    if (context_.playout == nullptr || !context_.playout->aquirePlayer(this)) {
        LOG(3) << "SilkFileStreamSource aquirePlayer failed";
        return false;
    }
    context_.playout->startPlay();
    state_.store(SPS_PLAYING);
    return true;
}

void SilkFileStreamSource::stopTrack() {
    if (context_.playout != nullptr) {
        context_.playout->stopPlay();
        context_.playout->releasePlayer();
    }
    state_.store(SPS_PLAYED);
}

void SilkFileStreamSource::dispose() {}

bool SilkFileStreamSource::isReady() {
    return file_.is_readable() && decoder_ && decoder_->ready() && state_.load() == SPS_WAITING;
}

bool SilkFileStreamSource::isReadyForDestroy() {
    const int32_t current = state_.load();
    // A playing source whose device reports a stall counts as finished, so the scheduler retires
    // it instead of waiting for a ring that is never drained.
    if (current == SPS_PLAYING && context_.playout != nullptr && context_.playout->playerStalled()) {
        LOG(1) << "SilkFileStreamSource ends, the device does not play";
        return true;
    }
    return current == SPS_NO_MORE || current == SPS_PLAYED;
}

int32_t SilkFileStreamSource::state() {
    return state_.load();
}

void SilkFileStreamSource::setState(int32_t state) {
    state_.store(state);
}

bool SilkFileStreamSource::feed(ByteRingBuffer& ring) {
    // At most one block is read per call, and only while the ring holds kRingLowBytes (1600) or
    // fewer; once the file has ended no further reads are made.
    if (ring.size() <= kRingLowBytes && !endReached_) {
        SilkBlock block;
        if (file_.read_block(block)) {
            if (block.length > 0 && !block.payload.empty()) {
                auto packet = std::make_shared<AudPacket>();
                packet->format = static_cast<uint32_t>(file_.format());
                packet->data = std::move(block.payload);
                packet->timestamp = block.value;
                packet->framed = false;
                // A decode result of 0 is only logged: the block is dropped and the next call
                // reads on.
                if (decoder_->decode(packet, ring) == 0) {
                    LOG(3) << "SilkFileStreamSource decode failed ret = " << 0
                           << ", payload size = " << block.length;
                }
            } else {
                LOG(3) << "SilkFileStreamSource no data to feed from block";
            }
        } else {
            LOG(1) << "SilkFileStreamSource, play record audio file read block ending";
            endReached_ = true;
        }
    }
    // An empty ring after this step ends playback, whether the file ran out or a block yielded
    // nothing; the scheduler is woken to stop and delete the source.
    if (ring.size() == 0) {
        LOG(1) << "cannot read any data from silk file";
        state_.store(SPS_NO_MORE);
        if (context_.scheduler != nullptr) {
            context_.scheduler->notify();
        }
    }
    return false;
}
