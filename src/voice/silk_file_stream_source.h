#pragma once

// A local SILK storage file played through the speaker (a downloaded
// broadcast): a play source that is its own feeder. The render thread reads
// and decodes one block per 10 ms call while the playout ring holds 100 ms
// or less; once the file has run out and the ring is empty the source
// becomes SPS_NO_MORE and wakes the scheduler, which stops and deletes it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "media/base/silk_codec.h"
#include "media/base/silk_file.h"
#include "voice/pcm_io.h"
#include "voice/silk_decoder.h"
#include "voice/source_context.h"
#include "voice/stream_source.h"

class SilkFileStreamSource : public StreamPlaySource, public PCMFeeder {
public:
    static constexpr uint64_t kRingLowBytes = 1600;

    // Opens path for reading. sdk: the SILK SDK's set-up calls (tests put
    // failing ones in their place).
    explicit SilkFileStreamSource(const std::string& path,
                                  const SourceContext& context = SourceContext::process(),
                                  const SilkSetupCalls& sdk = SilkSetupCalls());
    ~SilkFileStreamSource() override;

    SilkFileStreamSource(const SilkFileStreamSource&) = delete;
    SilkFileStreamSource& operator=(const SilkFileStreamSource&) = delete;

    // StreamPlaySource. A file that is missing or no SILK storage file, or
    // a decoder that could not be set up, is refused by prepare.
    bool prepare() override;
    bool startTrack() override;
    void stopTrack() override;
    void dispose() override;
    bool isReady() override;
    bool isReadyForDestroy() override;
    int32_t state() override;
    void setState(int32_t state) override;

    // PCMFeeder; always false.
    bool feed(ByteRingBuffer& ring) override;

private:
    SilkFile file_;
    // Render thread only.
    bool endReached_ = false;
    std::unique_ptr<SilkDecoder> decoder_;
    std::atomic<int32_t> state_{SPS_WAITING};
    const SourceContext context_;
};
