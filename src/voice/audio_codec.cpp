/*
 * Holds the encoder's fixed parameters and feeds PCM into its ring; the coding itself is left to
 * subclasses.
 */
#include "voice/audio_codec.h"

AudioEncoder::AudioEncoder(uint32_t format, uint32_t sampleRate, uint32_t samplesPerPacket)
    : format(format), sampleRate(sampleRate), samplesPerPacket(samplesPerPacket) {}

AudioEncoder::~AudioEncoder() = default;

bool AudioEncoder::enqueuePCM(const uint8_t* data, uint64_t size) {
    return ring_.write(data, size);
}
