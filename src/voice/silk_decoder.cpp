/*
 * Decodes SILK payloads into a playout ring: either a single unframed packet or a walk of framed
 * blocks capped at kMaxBlocksPerPayload. Each block is decoded by repeated SDK calls until the SDK
 * reports no more internal frames. Without SDK state ready_ stays false and every decode returns
 * 0. An SDK error drops only the current block, but a ring that refuses samples makes the whole
 * decode return 0, even though earlier blocks were already written.
 */
#include "voice/silk_decoder.h"

#include <cstring>

#include "base/logger.h"
#include "voice/silk_framing.h"

SilkDecoder::SilkDecoder(const SilkSetupCalls& sdk) : state_(silkDecoderState(sdk, &control_)) {
    if (state_) {
        // The output buffer is zero-filled and allocated only when state exists.
        output_.reset(new int16_t[kOutputSamples]());
        ready_ = true;
    }
}

SilkDecoder::~SilkDecoder() = default;

uint64_t SilkDecoder::decode(AudPacketPtr packet, ByteRingBuffer& ring) {
    if (packet->format != format) {
        LOG(3) << "silk decode, audio format unmatched";
        return 0;
    }
    if (!ready_) {
        LOG(3) << "silk decode refused, the decoder has no state";
        return 0;
    }
    uint64_t sum = 0;
    if (!packet->framed) {
        if (!decodeBlock(packet->data.data(), packet->size(), ring, &sum)) {
            return 0;
        }
        return sum;
    }
    for (int blocks = 0;; ++blocks) {
        FramedBlock block;
        const FramedStep step = nextFramedBlock(*packet, &block);
        if (step == FramedStep::kEnd) {
            break;
        }
        if (step == FramedStep::kCut) {
            LOG(3) << "silk decode, framed payload cut short at " << packet->position << " of "
                   << packet->size();
            break;
        }
        // The check comes after the next block is read, so exactly kMaxBlocksPerPayload blocks are
        // decoded; an eleventh block is logged and dropped.
        if (blocks == kMaxBlocksPerPayload) {
            LOG(3) << "silk decode, more than " << kMaxBlocksPerPayload
                   << " blocks in one payload, the rest dropped";
            break;
        }
        if (!decodeBlock(block.data, block.length, ring, &sum)) {
            return 0;
        }
    }
    return sum;
}

bool SilkDecoder::decodeBlock(const uint8_t* data, uint64_t n, ByteRingBuffer& ring,
                              uint64_t* samples) {
    // An empty block succeeds and writes nothing.
    if (n == 0) {
        return true;
    }
    // Returning true here (and on SDK errors) drops only this block; the payload walk goes on.
    if (n > kSilkMaxPayloadBytes) {
        LOG(3) << "SilkDecoder decode failed, errno = " << SKP_SILK_DEC_PAYLOAD_TOO_LARGE;
        return true;
    }
    // The SDK reads at least the first bytes of a block, whatever its length.
    uint8_t padded[kSilkMinReadBytes] = {};
    // A 3-byte block is copied into the zeroed padded buffer, but n is still passed as 3.
    if (n < kSilkMinReadBytes) {
        std::memcpy(padded, data, n);
        data = padded;
    }
    for (int calls = 0; calls < kMaxCallsPerBlock; ++calls) {
        SKP_int16 count = 0;
        const int rc = SKP_Silk_SDK_Decode(state_.get(), &control_, 0, data,
                                           static_cast<SKP_int>(n), output_.get(), &count);
        if (rc != 0) {
            LOG(3) << "SilkDecoder decode failed, errno = " << rc;
            return true;
        }
        if (count > 0) {
            // The samples are 16-bit, so each takes two bytes: a 160-sample frame writes 320
            // bytes.
            if (!ring.write(output_.get(), static_cast<uint64_t>(count) * 2)) {
                LOG(3) << "silk decode failed, not enough memory in circle buffer";
                return false;
            }
            *samples += static_cast<uint64_t>(count);
        }
        // The walk also stops after kMaxCallsPerBlock calls, even if the flag is still set.
        if (!control_.moreInternalDecoderFrames) {
            break;
        }
    }
    return true;
}
